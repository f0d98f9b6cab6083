// dxgen-tree: a tree of many small generated DX documents, as an archive
// holds them, for the batch tests and benchmarks.
//
//   dxgen-tree --count N [--min-size 4K] [--max-size 16K] [--per-dir 500] [--seed N] DIR
//
// Document i is DIR/dNNN/docNNNNNN.dx: both variants and both mixes in
// turn, its size drawn between the bounds; the same arguments always give
// the same tree.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "dxgen.h"

namespace {

// Without a reason this is a help request: the text goes to stdout and the result is 0. With one,
// stderr and 2.
int Usage(const char *why) {
  if (why) std::fprintf(stderr, "dxgen-tree: %s\n", why);
  std::fprintf(why ? stderr : stdout,
               "usage: dxgen-tree --count N [--min-size 4K] [--max-size 16K] [--per-dir 500] [--seed N] DIR\n");
  return why ? 2 : 0;
}

bool Number(const char *text, uint64_t *out) {
  char *end = nullptr;
  errno = 0;
  *out = std::strtoull(text, &end, 10);
  // strtoull accepts "-1" and wraps it to a huge value without setting errno, hence the separate
  // sign test.
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t count = 0, minSize = 4096, maxSize = 16384, perDir = 500, seed = 1;
  const char *dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option in last place matches no branch below and ends in the final else, whose message
    // covers a missing value.
    const bool hasValue = i + 1 < argc;
    if (arg == "-h" || arg == "--help") return Usage(nullptr);
    if (arg == "--count" && hasValue) {
      if (!Number(argv[++i], &count)) return Usage("--count is a number");
    } else if (arg == "--min-size" && hasValue) {
      if (!dxgen::ParseSize(argv[++i], &minSize)) return Usage("--min-size is a size");
    } else if (arg == "--max-size" && hasValue) {
      if (!dxgen::ParseSize(argv[++i], &maxSize)) return Usage("--max-size is a size");
    } else if (arg == "--per-dir" && hasValue) {
      // Zero is refused because the loop below divides by perDir.
      if (!Number(argv[++i], &perDir) || perDir == 0) return Usage("--per-dir is a positive number");
    } else if (arg == "--seed" && hasValue) {
      if (!Number(argv[++i], &seed)) return Usage("--seed is a number");
    } else if (arg[0] != '-' && !dir) {
      dir = argv[i];
    } else {
      return Usage("unknown option or missing value");
    }
  }
  if (!dir) return Usage("no directory");
  // The distribution needs its lower bound no greater than its upper, and GenerateFile fails below
  // kMinSize.
  if (minSize < dxgen::kMinSize || maxSize < minSize) return Usage("the sizes are out of order or below 128");

  // One size is drawn per document in index order, so raising --count leaves the earlier documents
  // as they were.
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<uint64_t> size(minSize, maxSize);
  // An existing directory is reused; only one level is made, so the parent must exist.
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "dxgen-tree: cannot create %s: %s\n", dir, std::strerror(errno));
    return 1;
  }
  for (uint64_t i = 0; i < count; ++i) {
    char sub[64], name[96];
    // With 500 per directory, document 1234 becomes d002/doc001234.dx.
    std::snprintf(sub, sizeof sub, "d%03llu", static_cast<unsigned long long>(i / perDir));
    std::snprintf(name, sizeof name, "doc%06llu.dx", static_cast<unsigned long long>(i));
    const std::string subdir = std::string(dir) + "/" + sub;
    // Only the first document of each group creates the subdirectory.
    if (i % perDir == 0 && mkdir(subdir.c_str(), 0777) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "dxgen-tree: cannot create %s: %s\n", subdir.c_str(), std::strerror(errno));
      return 1;
    }
    dxgen::Options o;
    // The cycle is four long: 3.1 plain, 3.0 plain, 3.1 dense, 3.0 dense.
    o.variant = i % 2 ? dxgen::Variant::kDx30 : dxgen::Variant::kDx31;
    o.mix = i % 4 >= 2 ? dxgen::Mix::kDense : dxgen::Mix::kPlain;
    o.size = size(random);
    // Seed 1 starts at 1000003 and seed 2 at 2000006, so trees from neighbouring seeds share no
    // document seed until the count passes 1000003.
    o.seed = seed * 1000003 + i;
    const std::string path = subdir + "/" + name;
    if (!dxgen::GenerateFile(o, path.c_str())) {
      std::fprintf(stderr, "dxgen-tree: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
