// dxgen: writes a generated DX document to a file.
//
//   dxgen [--variant 30|31] [--mix plain|dense] [--size N[K|M|G]] [--seed N] -o FILE

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dxgen.h"

namespace {

// Returns 2, so a caller can print the problem and leave main in one statement; a null message
// prints the usage line alone.
int Usage(const char *message) {
  if (message != nullptr) std::fprintf(stderr, "dxgen: %s\n", message);
  std::fprintf(stderr,
               "usage: dxgen [--variant 30|31] [--mix plain|dense] [--size N[K|M|G]] "
               "[--seed N] -o FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  dxgen::Options o;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    // The comma drops Usage's 2 and exits with 0. Tested before the value check, so a lone -h
    // works.
    if (arg == "-h" || arg == "--help") return Usage(nullptr), 0;
    // Everything past this point comes in pairs, so a last argument without a partner is refused
    // before its name is looked at.
    if (i + 1 >= argc) return Usage("every option takes a value");
    const std::string_view value = argv[++i];
    if (arg == "--variant") {
      if (value == "30")
        o.variant = dxgen::Variant::kDx30;
      else if (value == "31")
        o.variant = dxgen::Variant::kDx31;
      else
        return Usage("--variant is 30 or 31");
    } else if (arg == "--mix") {
      if (value == "plain")
        o.mix = dxgen::Mix::kPlain;
      else if (value == "dense")
        o.mix = dxgen::Mix::kDense;
      else
        return Usage("--mix is plain or dense");
    } else if (arg == "--size") {
      // "64K" gives 65536. Smaller sizes are refused here because GenerateFile opens, and so
      // truncates, the file before Generate rejects them.
      if (!dxgen::ParseSize(value, &o.size) || o.size < dxgen::kMinSize)
        return Usage("--size is a number of bytes, at least 128, with an optional K, M or G");
    } else if (arg == "--seed") {
      char *end = nullptr;
      // strtoull reports overflow only through errno, which it never clears; the end pointer
      // catches "" and "12x".
      errno = 0;
      o.seed = std::strtoull(argv[i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0') return Usage("--seed is a number");
    } else if (arg == "-o") {
      path = argv[i];
    } else {
      return Usage("unknown option");
    }
  }
  if (path == nullptr) return Usage("no output file (-o FILE)");
  if (!dxgen::GenerateFile(o, path)) {
    std::fprintf(stderr, "dxgen: cannot write %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}
