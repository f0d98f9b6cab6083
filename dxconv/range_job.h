// The two jobs of the paragraph index on the command line: --index writes a
// document's index, --paragraphs writes a range of its paragraphs.
#pragma once

#include "dxconv/batch.h"
#include "dxconv/cli.h"

namespace dxconv {

class Charset;
class FilterLibrary;

// Each returns the job's result for the batch.
JobResult IndexJob(const Job &job, const Options &options, const FilterLibrary &filter);
JobResult RangeJob(const Job &job, const Options &options, const FilterLibrary &filter,
                                    const Charset &charset);

}  // namespace dxconv
