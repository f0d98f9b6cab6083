// The corpus the detector is measured on: DX documents of both variants and
// both mixes from the generator, the examples, truncated documents, and
// small samples, written here, of the formats found beside DX files in
// archives.  Each file lies in a folder named after what it really is:
// dx30-plain, dx31-dense, dx30-truncated, examples, ... for DX documents,
// other-<kind> for the rest.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace idcorpus {

struct Entry {
  std::string group;  // the folder: "dx31-dense", "other-png"
  std::string name;
  std::string bytes;
};

bool IsDxGroup(const std::string &group);

// Every file of the corpus; the examples are read from `examplesDir`.
std::vector<Entry> Build(const std::filesystem::path &examplesDir);

// Writes the corpus below `dir`, one folder per group.
void Write(const std::vector<Entry> &corpus, const std::filesystem::path &dir);

// The detector's verdicts over the corpus, a row per group and a column per
// verdict, as text.
std::string ConfusionTable(const std::vector<Entry> &corpus);

// The files judged wrongly (a DX document "not DX" or "unlikely", another
// format DX), a line each with the verdict and its reasons.
std::vector<std::string> Misjudged(const std::vector<Entry> &corpus);

}  // namespace idcorpus
