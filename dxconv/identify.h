// Is a file a DX document at all, and of which variant?
//
// The filter tells the variants apart by the first byte alone and reads
// whatever it is given, so a file of any other format "opens" as DEC DX
// 3.1.  The detector looks further, at a bounded prefix: the body's
// packaging (DX 3.0 record lengths, DX 3.1 CR LF line ends), the markup the
// editor writes, the share of text, and the signatures of the formats that
// turn up beside DX documents in archives.  The variant it reports always
// follows the filter's own rule, so it names what the filter will read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dxconv {

enum class Verdict : uint8_t { kNotDx, kDx30, kDx31 };
enum class Confidence : uint8_t { kSure, kLikely, kUnlikely };

struct Detection {
  Verdict verdict = Verdict::kNotDx;
  Confidence confidence = Confidence::kSure;
  std::string kind;                  // what the file is when it is not DX: "PNG image"
  std::vector<std::string> reasons;  // what the verdict rests on, most telling first
  bool tooShort = false;             // empty, or shorter than the 118-byte header: no document at all

  // A DX verdict that is at least likely: what -r converts without --force.
  bool LooksLikeDx() const { return verdict != Verdict::kNotDx && confidence != Confidence::kUnlikely; }
  // "DEC DX 3.1 (sure)", "not a DX document (JCAMP-DX spectrum)".
  std::string Describe() const;
};

// The most the detector reads of a file.
constexpr size_t kDetectPrefix = 64 * 1024;

// "DEC DX 3.0 and below", "DEC DX 3.1", as the filter names them; empty for
// kNotDx.
std::string_view VariantName(Verdict verdict);
std::string_view ConfidenceName(Confidence confidence);

// Judges a file from its first bytes (`prefix`, at most kDetectPrefix of
// them; all of them when the file is that small) and its size.
Detection DetectDocument(std::span<const unsigned char> prefix, uint64_t fileSize);

// Reads the prefix of the regular file `path` and judges it.  Throws
// Failure when it cannot be read.
Detection DetectFile(const std::filesystem::path &path);

}  // namespace dxconv
