// dxgen: large DX documents of either variant, deterministic from a seed.
//
// The same options always give the same bytes, on every machine.  The file
// is exactly `size` bytes long: the 118-byte header, then a body of
// paragraphs with rulers, attribute codes, escapes, joined text and layout
// codes in the proportions of the chosen mix, packaged in CR LF lines (DX
// 3.1) or in length-prefixed records of 200 to 512 bytes (DX 3.0).  Line and
// record boundaries fall between pieces of markup, never inside one, as a
// word processor writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dxgen {

enum class Variant { kDx30, kDx31 };

// kPlain: running text with a ruler now and then and a bold word here and
// there (about 2% of the body is markup).  kDense: every kind of markup the
// filter reads, at rates that make about a third of the body markup.
enum class Mix { kPlain, kDense };

struct Options {
  Variant variant = Variant::kDx31;
  Mix mix = Mix::kPlain;
  uint64_t size = 1 << 20;  // bytes of the whole file, header included
  uint64_t seed = 1;
};

// The smallest document Generate makes: the header and a short paragraph.
constexpr uint64_t kMinSize = 128;

// Receives the document in order, in pieces of up to 1 MiB; returns false to
// stop generating (a failed write).
using WriteFn = bool (*)(void *context, const void *data, size_t size);

// Generates the document described by `options`.  Returns false when the
// size is below kMinSize or when `write` returned false.
bool Generate(const Options &options, WriteFn write, void *context);

// The whole document in memory.  Empty when the size is below kMinSize.
std::string GenerateString(const Options &options);

// Writes the document to `path`.  Returns false, with errno set, on failure.
bool GenerateFile(const Options &options, const char *path);

// Parses a size with an optional suffix K, M or G (powers of 1024), as in
// "4096", "64K", "100M" or "1G".  Returns false on anything else.
bool ParseSize(std::string_view text, uint64_t *size);

}  // namespace dxgen
