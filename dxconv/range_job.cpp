/*
 * Runs one job on one input, either building its index or writing a range of its paragraphs, and
 * turns exceptions thrown by the work into a JobResult with a message. A range job looks for an
 * index first, builds it again if asked to, and hands its view to WriteRange, which reads from the
 * start without one. Both jobs take their index options from the same place, so a rebuilt index is
 * spaced like one built on its own.
 */
#include "dxconv/range_job.h"

#include <cerrno>
#include <cstdio>

#include "dxconv/index.h"
#include "dxconv/message.h"
#include "dxconv/output_file.h"
#include "dxconv/range.h"

namespace dxconv {
namespace fs = std::filesystem;

namespace {

IndexOptions IndexOptionsOf(const Options &o) {
  IndexOptions options;
  // Zero means no spacing was given and keeps the default of IndexOptions.
  if (o.indexEvery) options.everyParagraphs = o.indexEvery;
  return options;
}

}  // namespace

JobResult IndexJob(const Job &job, const Options &o, const FilterLibrary &filter) {
  try {
    // Without -o the index goes beside its input, under a name dxconv chose.
    WriteIndexFile(BuildIndex(filter, job.input, IndexOptionsOf(o)), job.output.value_or(IndexPathFor(job.input)),
                   o.output ? OutputNamed::kByUser : OutputNamed::kByDxconv);
    return {};
  } catch (const OutputFailure &f) {
    // Caught before the general handler because its text already names the output; the input's
    // name in front would mislead.
    return {false, f.what()};
  } catch (const std::exception &f) {
    return {false, job.name + ": " + f.what()};
  }
}

JobResult RangeJob(const Job &job, const Options &o, const FilterLibrary &filter,
                                    const Charset &charset) {
  const fs::path indexPath = o.indexFile.value_or(IndexPathFor(job.input));
  const std::string indexName = Quoted(indexPath.string());
  try {
    ParagraphRange range;
    ParseRange(o.paragraphs, &range);
    std::unique_ptr<LoadedIndex> index;
    try {
      // Null means there is no index, which is no error; a damaged or outdated one throws. With
      // reindex set, both cases leave `index` null and reach the rebuild below.
      index = LoadIndex(indexPath, job.input);
    } catch (const IndexFailure &f) {
      if (!o.reindex) return {false, indexName + ": " + f.what()};
      if (o.verbose) Report(indexName + ": " + f.what() + "; building it again");
    }
    if (!index && o.reindex) {
      // The index file named with --index-file may be the document itself
      // (another name of it, a link to it): never written over.
      if (SameFile(indexPath, job.input))
        return {false, job.name + ": the index " + indexName + " would overwrite the input"};
      WriteIndexFile(BuildIndex(filter, job.input, IndexOptionsOf(o)), indexPath,
                     o.indexFile ? OutputNamed::kByUser : OutputNamed::kByDxconv);
      // The new file passes the same checks as an old one, but a failure here ends the job instead
      // of starting another rebuild.
      index = LoadIndex(indexPath, job.input);
    }
    if (o.verbose && !index) Report(job.name + ": no index (" + indexName + "): reading from the start");
    // Points into `index`, which must outlive the read.
    const IndexView *view = index ? &index->view() : nullptr;

    RangeStart start;
    if (job.output) {
      OutputFile out(*job.output);
      start = WriteRange(filter, job.input, view, range, o.format, charset, out.stream());
      // Reached only if WriteRange did not throw; otherwise the destructor drops the temporary
      // file.
      out.Commit();
    } else {
      // Nothing can be taken back here: stretches released before a later one fails its check stay
      // written.
      start = WriteRange(filter, job.input, view, range, o.format, charset, stdout);
      FlushStream(stdout, "standard output");
    }
    if (o.verbose && index)
      Report(job.name + ": read from paragraph " + std::to_string(start.paragraph) + " (byte " +
             std::to_string(start.position) + "), a point of " + indexName);
    return {};
  } catch (const OutputFailure &f) {
    return {false, f.what()};
  } catch (const IndexFailure &f) {
    return {false, indexName + ": " + f.what()};
  } catch (const std::exception &f) {
    return {false, job.name + ": " + f.what()};
  }
}

}  // namespace dxconv
