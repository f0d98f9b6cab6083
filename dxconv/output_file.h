// An output that appears under its name only when it is complete, so that
// an interrupted run never leaves a half-written file: a new one is written
// as a file of no name in its directory and linked at its name, one that
// replaces a file is written beside it and renamed over it.  An output that
// is a device or a pipe, or one of the process's own descriptors
// (/dev/stdout, /proc/self/fd/N), is written in place.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "dxconv/error.h"

namespace dxconv {

// A failure that names the output file itself.
class OutputFailure : public Failure {
 public:
  using Failure::Failure;
};

// Where an output named `path` goes: a symbolic link is followed, also one
// whose target is not there yet, so that the file it names is written and
// the link stays; one that is a descriptor of this process is where it
// stops.
std::filesystem::path OutputTarget(const std::filesystem::path &path);

// The temporary name the process `pid` writes the target `path` under, in
// the same directory, when it is the only output open on its main thread
// (others carry their thread and a count too); never longer than 255
// bytes, however long the name.
std::filesystem::path TemporaryPath(const std::filesystem::path &path, pid_t pid);

// Whether the two paths name one file (links followed, by device and
// inode): an output that would be written over an input.
bool SameFile(const std::filesystem::path &a, const std::filesystem::path &b);

// Who named an output.  One the user names is written where its links
// lead, and a device or a pipe in place.  One dxconv names itself beside
// an input (its index) lies in a directory that may come from anyone, so
// it is only ever a regular file of its own: a symbolic link or anything
// else already at its name is refused.
enum class OutputNamed { kByUser, kByDxconv };

class OutputFile {
 public:
  // Creates the temporary file; throws OutputFailure.
  explicit OutputFile(std::filesystem::path path, OutputNamed named = OutputNamed::kByUser);
  // Removes the temporary file unless Commit succeeded.
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  std::FILE *stream() { return stream_; }
  // Flushes, closes and links or renames into place; throws OutputFailure.
  void Commit();

 private:
  // Gives the file of no name open on `fd` its name; an errno, or 0.
  int LinkUnnamed(int fd);

  std::filesystem::path path_;       // as the user named it
  std::filesystem::path final_;      // where the finished file goes (a link followed)
  std::filesystem::path temporary_;  // what is written: the temporary file, or the device itself
  std::FILE *stream_ = nullptr;
  bool direct_ = false;  // not a regular file: written in place
  bool unnamed_ = false;  // a new file in no directory yet (O_TMPFILE), which Commit links at final_
  bool plainName_ = false;  // temporary_ is TemporaryPath(final_, the process id)
  std::optional<mode_t> mode_;  // the permissions of the file being replaced
  bool committed_ = false;
};

// Every writer hands an output stream whole blocks (OutputBuffer's, the XML
// writer's, the package's): a buffer in the stream would only copy part of
// each block and split it into two writes.  Call before the first write.
void Unbuffer(std::FILE *stream);

// Flushes a stream that dxconv does not own (standard output); throws
// OutputFailure naming it `name`.
void FlushStream(std::FILE *stream, const std::string &name);

}  // namespace dxconv
