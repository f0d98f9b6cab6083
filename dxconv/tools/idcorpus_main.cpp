// dx-idcorpus: the detector's corpus and its confusion table.
//
//   dx-idcorpus EXAMPLES_DIR            prints the confusion table
//   dx-idcorpus EXAMPLES_DIR OUT_DIR    also writes the corpus below OUT_DIR

#include <cstdio>
#include <exception>

#include "dxconv/tools/id_corpus.h"

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: dx-idcorpus EXAMPLES_DIR [OUT_DIR]\n");
    return 2;
  }
  try {
    const auto corpus = idcorpus::Build(argv[1]);
    if (argc == 3) idcorpus::Write(corpus, argv[2]);
    std::fputs(idcorpus::ConfusionTable(corpus).c_str(), stdout);
    const auto misses = idcorpus::Misjudged(corpus);
    if (!misses.empty()) std::printf("\nMisjudged:\n");
    for (const auto &line : misses) std::printf("  %s\n", line.c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dx-idcorpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
