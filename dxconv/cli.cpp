#include "dxconv/cli.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "dxconv/batch.h"
#include "dxconv/error.h"
#include "dxfilter/dxconv.h"

#ifndef DXCONV_VERSION
#define DXCONV_VERSION "unknown"
#endif

namespace dxconv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: dxconv [OPTION]... FILE...\n"
    "Converts DEC DX documents (DX 3.0 and below, DX 3.1) to text, HTML, RTF or a call trace.\n"
    "\n"
    "  -t, --to FORMAT      text (the default), html, rtf or trace\n"
    "  -o, --output PATH    the output file for one input, the directory for several;\n"
    "                       by default one input goes to standard output, several\n"
    "                       inputs beside themselves with the format's extension\n"
    "  -r, --recursive      convert the *.dx files in the directories named\n"
    "  -j, --jobs N         convert N documents at a time (default: the number of cores)\n"
    "      --timeout SEC    give up on a document after SEC seconds (default 60; 0: never)\n"
    "      --identify       print each file's DX variant and convert nothing\n"
    "      --charset NAME   the iconv name of the character set of codes above 127\n"
    "                       (default IBM437)\n"
    "      --stop-every N   stop the filter after every N paragraphs and resume it in a\n"
    "                       fresh record, as an incremental host does\n"
    "      --buffer-kb N    the filter's read buffer in kilobytes (host option 112)\n"
    "      --filter PATH    the filter library (default: ../lib/libdxfilter.so beside dxconv)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when every document was converted, 1 when one failed, 2 for a usage error.\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

uint32_t Number(const char *text, const char *option, uint32_t min, uint32_t max) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || errno || v < min || v > max || text[0] == '-')
    throw UsageError(std::string("invalid value '") + text + "' for " + option + " (expected " +
                     std::to_string(min) + " to " + std::to_string(max) + ")");
  return uint32_t(v);
}

enum LongOnly : int {
  kOptTimeout = 256,
  kOptIdentify,
  kOptCharset,
  kOptStopEvery,
  kOptBufferKb,
  kOptFilter,
  kOptVersion,
};

// Returns false when the run is over (help or version printed).
bool Parse(int argc, char **argv, Options *o) {
  static const option kLong[] = {
      {"to", required_argument, nullptr, 't'},
      {"output", required_argument, nullptr, 'o'},
      {"recursive", no_argument, nullptr, 'r'},
      {"jobs", required_argument, nullptr, 'j'},
      {"timeout", required_argument, nullptr, kOptTimeout},
      {"identify", no_argument, nullptr, kOptIdentify},
      {"charset", required_argument, nullptr, kOptCharset},
      {"stop-every", required_argument, nullptr, kOptStopEvery},
      {"buffer-kb", required_argument, nullptr, kOptBufferKb},
      {"filter", required_argument, nullptr, kOptFilter},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kOptVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, ":t:o:rj:h", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 't':
        o->format = optarg;
        if (!dxconv_format_extension(optarg))
          throw UsageError(std::string("unknown format '") + optarg + "' (expected text, html, rtf or trace)");
        break;
      case 'o': o->output = fs::path(optarg); break;
      case 'r': o->recursive = true; break;
      case 'j': o->jobs = Number(optarg, "--jobs", 1, 1024); break;
      case kOptTimeout: o->timeout = Number(optarg, "--timeout", 0, 86400); break;
      case kOptIdentify: o->identify = true; break;
      case kOptCharset: o->charset = optarg; break;
      case kOptStopEvery: o->stopEvery = Number(optarg, "--stop-every", 1, UINT32_MAX); break;
      case kOptBufferKb: o->bufferKb = Number(optarg, "--buffer-kb", 1, 65536); break;
      case kOptFilter: o->filter = fs::path(optarg); break;
      case 'h': std::fputs(kUsage.data(), stdout); return false;
      case kOptVersion: std::printf("dxconv %s\n", DXCONV_VERSION); return false;
      case ':': throw UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default: throw UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  for (int i = optind; i < argc; ++i) o->inputs.emplace_back(argv[i]);
  if (o->inputs.empty()) throw UsageError("no input files");
  return true;
}

bool IsDxName(const fs::path &p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".dx";
}

struct Plan {
  std::vector<Job> jobs;
  std::vector<std::string> failures;  // inputs refused before any conversion
};

// A file as the system knows it, so that a link, a hard link and a ./ form
// of one file are the same file.
struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId &) const = default;
};

std::optional<FileId> IdOf(const fs::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Outputs already planned: an existing file by its identity, a new one by
// its place with the links in its directories resolved.
class OutputsTaken {
 public:
  bool Take(const fs::path &out) {
    if (const auto id = IdOf(out)) return ids_.insert(*id).second;
    std::error_code ec;
    const fs::path place = fs::weakly_canonical(out, ec);
    return paths_.insert(ec ? out.lexically_normal() : place).second;
  }

 private:
  std::set<FileId> ids_;
  std::set<fs::path> paths_;
};

Plan MakePlan(const Options &o) {
  Plan plan;
  struct Input {
    std::string name;
    fs::path path, relative;
  };
  std::vector<Input> inputs;
  bool fromDirectory = false;
  for (const std::string &name : o.inputs) {
    std::error_code ec;
    if (!fs::is_directory(name, ec)) {
      inputs.push_back({name, name, fs::path(name).filename()});
      continue;
    }
    if (!o.recursive) {
      plan.failures.push_back(name + ": is a directory (use -r to convert the documents in it)");
      continue;
    }
    fromDirectory = true;
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(name, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && IsDxName(it->path())) found.push_back(it->path());
    }
    if (ec) plan.failures.push_back(ErrnoText(name + ": cannot read the directory", ec.value()));
    std::sort(found.begin(), found.end());
    for (const fs::path &p : found) inputs.push_back({p.string(), p, p.lexically_relative(name)});
  }

  // One file named on the command line goes to standard output by default.
  const bool single = o.inputs.size() == 1 && inputs.size() == 1 && !fromDirectory;
  const std::string ext(dxconv_format_extension(o.format.c_str()));
  const bool toStdout = !o.identify && single && (!o.output || *o.output == "-");
  if (!o.identify && !single && o.output && *o.output == "-")
    throw UsageError("standard output (-o -) takes one input");
  std::error_code ec;
  const bool intoDirectory = o.output && *o.output != "-" &&
                             (!single || fs::is_directory(*o.output, ec) || o.output->string().ends_with('/'));

  // Every input, so that no output is written over any of them, whichever
  // input it is the output of.
  std::map<FileId, const Input *> inputIds;
  for (const Input &in : inputs)
    if (const auto id = IdOf(in.path)) inputIds.emplace(*id, &in);

  OutputsTaken taken;
  for (const Input &in : inputs) {
    Job job{in.name, in.path, std::nullopt};
    if (!o.identify && !toStdout) {
      fs::path out;
      if (intoDirectory)
        out = *o.output / fs::path(in.relative).replace_extension(ext);
      else if (o.output)
        out = *o.output;
      else
        out = fs::path(in.path).replace_extension(ext);
      const auto id = IdOf(out);
      const bool self = id && id == IdOf(in.path);
      if (id && !self && inputIds.contains(*id)) {
        plan.failures.push_back(in.name + ": the output " + out.string() + " would overwrite the input " +
                                inputIds.at(*id)->name);
        continue;
      }
      if (self || out.lexically_normal() == in.path.lexically_normal()) {
        plan.failures.push_back(in.name + ": the output " + out.string() + " would overwrite the input");
        continue;
      }
      if (!taken.Take(out)) {
        plan.failures.push_back(in.name + ": the output " + out.string() + " is already written for another input");
        continue;
      }
      job.output = out;
    }
    plan.jobs.push_back(std::move(job));
  }
  return plan;
}

// The converter is the library's; each job runs in a child of its own.
struct ConverterHandle {
  dxconv_converter *c = nullptr;
  ~ConverterHandle() { dxconv_close(c); }
};

std::optional<std::string> ConvertJob(const Job &job, const Options &o, dxconv_converter *c) {
  const dxconv_status status =
      job.output ? dxconv_convert_file(c, job.input.c_str(), job.output->c_str(), o.format.c_str())
                 : dxconv_convert_file_to_fd(c, job.input.c_str(), STDOUT_FILENO, o.format.c_str());
  if (status == DXCONV_OK) return std::nullopt;
  return std::string(dxconv_error_message(c));
}

int Run(const Options &o) {
  Plan plan = MakePlan(o);
  for (const std::string &line : plan.failures) std::fprintf(stderr, "dxconv: %s\n", line.c_str());
  size_t failed = plan.failures.size();

  dxconv_options options;
  dxconv_options_init(&options);
  options.stop_every = o.stopEvery;
  options.buffer_kb = o.bufferKb;
  options.charset = o.charset.c_str();
  if (o.filter) options.filter = o.filter->c_str();
  ConverterHandle converter;
  const dxconv_status opened = dxconv_open(&options, &converter.c);
  if (opened == DXCONV_ERROR_CHARSET) throw UsageError(dxconv_error_message(converter.c));

  if (!plan.jobs.empty()) {
    if (opened != DXCONV_OK) {
      std::fprintf(stderr, "dxconv: %s\n", converter.c ? dxconv_error_message(converter.c) : "out of memory");
      return kExitFailure;
    }
    if (o.identify) {
      for (const Job &job : plan.jobs) {
        dxconv_identity identity{};
        identity.size = sizeof identity;
        if (dxconv_identify_file(converter.c, job.input.c_str(), &identity) == DXCONV_OK) {
          std::printf("%s: %s\n", job.name.c_str(), identity.filter_variant);
        } else {
          std::fflush(stdout);
          std::fprintf(stderr, "dxconv: %s\n", dxconv_error_message(converter.c));
          ++failed;
        }
      }
      std::fflush(stdout);
    } else {
      BatchOptions batch;
      batch.jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
      batch.timeout = o.timeout;
      batch.progress = plan.jobs.size() > 1 && isatty(STDERR_FILENO);
      const size_t total = plan.jobs.size() + plan.failures.size();
      const size_t batchFailed =
          RunBatch(plan.jobs, batch, [&](const Job &job) { return ConvertJob(job, o, converter.c); });
      failed += batchFailed;
      if (total > 1)
        std::fprintf(stderr, "dxconv: %zu of %zu documents converted, %zu failed\n", total - failed, total, failed);
    }
  }
  return failed ? kExitFailure : kExitOk;
}

}  // namespace

int Main(int argc, char **argv) {
  Options options;
  try {
    if (!Parse(argc, argv, &options)) return kExitOk;
    return Run(options);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "dxconv: %s\nTry 'dxconv --help' for more information.\n", e.what());
    return kExitUsage;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dxconv: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace dxconv
