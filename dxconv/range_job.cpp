#include "dxconv/range_job.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "dxconv/index.h"
#include "dxconv/output_file.h"
#include "dxconv/range.h"

namespace dxconv {
namespace fs = std::filesystem;

namespace {

void WriteIndex(const DocumentIndex &index, const fs::path &path) {
  const std::string bytes = EncodeIndex(index);
  OutputFile out(path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), out.stream()) != bytes.size())
    throw OutputFailure(ErrnoText(path.string() + ": cannot write", errno));
  out.Commit();
}

IndexOptions IndexOptionsOf(const Options &o) {
  IndexOptions options;
  if (o.indexEvery) options.everyParagraphs = o.indexEvery;
  return options;
}

}  // namespace

std::optional<std::string> IndexJob(const Job &job, const Options &o, const FilterLibrary &filter) {
  try {
    WriteIndex(BuildIndex(filter, job.input, IndexOptionsOf(o)), job.output.value_or(IndexPathFor(job.input)));
    return std::nullopt;
  } catch (const OutputFailure &f) {
    return std::string(f.what());
  } catch (const std::exception &f) {
    return job.name + ": " + f.what();
  }
}

std::optional<std::string> RangeJob(const Job &job, const Options &o, const FilterLibrary &filter,
                                    const Charset &charset) {
  const fs::path indexPath = IndexPathFor(job.input);
  try {
    ParagraphRange range;
    ParseRange(o.paragraphs, &range);
    std::optional<DocumentIndex> index;
    try {
      index = LoadIndex(indexPath, job.input);
    } catch (const IndexFailure &f) {
      if (!o.reindex) return indexPath.string() + ": " + f.what();
      if (o.verbose) std::fprintf(stderr, "dxconv: %s: %s; building it again\n", indexPath.c_str(), f.what());
    }
    if (!index && o.reindex) {
      index = BuildIndex(filter, job.input, IndexOptionsOf(o));
      WriteIndex(*index, indexPath);
    }
    if (o.verbose && !index)
      std::fprintf(stderr, "dxconv: %s: no index (%s): reading from the start\n", job.name.c_str(), indexPath.c_str());

    RangeStart start;
    if (job.output) {
      OutputFile out(*job.output);
      start = WriteRange(filter, job.input, index ? &*index : nullptr, range, o.format, charset, out.stream());
      out.Commit();
    } else {
      start = WriteRange(filter, job.input, index ? &*index : nullptr, range, o.format, charset, stdout);
      FlushStream(stdout, "standard output");
    }
    if (o.verbose && index)
      std::fprintf(stderr, "dxconv: %s: read from paragraph %" PRIu64 " (byte %" PRId32 "), a point of %s\n",
                   job.name.c_str(), start.paragraph, start.position, indexPath.c_str());
    return std::nullopt;
  } catch (const OutputFailure &f) {
    return std::string(f.what());
  } catch (const IndexFailure &f) {
    return indexPath.string() + ": " + f.what();
  } catch (const std::exception &f) {
    return job.name + ": " + f.what();
  }
}

}  // namespace dxconv
