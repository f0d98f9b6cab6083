// An OpenDocument package: a zip archive whose first entry is `mimetype`,
// stored, so that a reader finds the media type at byte 38 of the file.
//
// libzip builds the archive in memory and it is written to the stream in
// one pass, so that the package can go to a pipe as well as to a file (a
// zip written in place needs a stream it can seek back on).  Every entry is
// dated 1980-01-01 12:00, local time, so that the same document always
// gives the same bytes.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

namespace dxconv {

struct PackageEntry {
  std::string_view name;
  std::string_view data;  // stays valid until WritePackage returns
};

// Writes `mimetype` (holding `mediaType`, stored), then the entries in
// order, deflated; throws Failure when libzip fails.  Write errors stay on
// the stream.
void WritePackage(std::FILE *out, std::string_view mediaType, std::span<const PackageEntry> entries);

}  // namespace dxconv
