// The two jobs of the paragraph index on the command line: --index writes a
// document's index, --paragraphs writes a range of its paragraphs.
#pragma once

#include <optional>
#include <string>

#include "dxconv/batch.h"
#include "dxconv/cli.h"

namespace dxconv {

class Charset;
class FilterLibrary;

// Each returns the failure line, or nothing.
std::optional<std::string> IndexJob(const Job &job, const Options &options, const FilterLibrary &filter);
std::optional<std::string> RangeJob(const Job &job, const Options &options, const FilterLibrary &filter,
                                    const Charset &charset);

}  // namespace dxconv
