#include "dxconv/cli.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dxconv/batch.h"
#include "dxconv/charset.h"
#include "dxconv/document_input.h"
#include "dxconv/error.h"
#include "dxconv/filter_library.h"
#include "dxconv/identify.h"
#include "dxconv/json_lines.h"
#include "dxconv/message.h"
#include "dxconv/range.h"
#include "dxconv/range_job.h"
#include "dxconv/session.h"
#include "dxfilter/dxconv.h"
#include "dxfilter/dxhost.h"

#ifndef DXCONV_VERSION
#define DXCONV_VERSION "unknown"
#endif

namespace dxconv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: dxconv [OPTION]... FILE...\n"
    "Converts DEC DX documents (DX 3.0 and below, DX 3.1) to text, HTML, RTF, Markdown,\n"
    "JSON, OpenDocument Text or a call trace.\n"
    "\n"
    "  -t, --to FORMAT      text (the default), html, rtf, md (or markdown), json,\n"
    "                       odt (an OpenDocument package), fodt (flat OpenDocument\n"
    "                       XML) or trace\n"
    "      --layout         with text: the page as it printed, wrapped at the ruler's\n"
    "                       right indent, with its indents, tab stops, alignment,\n"
    "                       line spacing and page breaks (form feeds)\n"
    "      --json-lines     -t json, every document's record as one line on standard\n"
    "                       output (JSON Lines), for a bulk indexer\n"
    "  -o, --output PATH    the output file for one input, the directory for several;\n"
    "                       by default one input goes to standard output, several\n"
    "                       inputs beside themselves with the format's extension\n"
    "  -r, --recursive      convert the *.dx files in the directories named\n"
    "  -j, --jobs N         convert N documents at a time (default: the number of cores)\n"
    "      --timeout SEC    give up on a document after SEC seconds (default 60; 0: never)\n"
    "      --identify       tell whether each file is a DX document, and of which\n"
    "                       variant, from its content; convert nothing\n"
    "  -v, --verbose        with --identify, the reasons for each verdict; with\n"
    "                       --paragraphs, where the range is read from\n"
    "      --force          with -r, convert also the files that do not look like DX\n"
    "      --charset NAME   the iconv name of the character set of codes above 127\n"
    "                       (default IBM437)\n"
    "      --stop-every N   stop the filter after every N paragraphs and resume it in a\n"
    "                       fresh record, as an incremental host does\n"
    "      --buffer-kb N    the filter's read buffer in kilobytes (host option 112)\n"
    "      --filter PATH    the filter library (default: ../lib/libdxfilter.so beside dxconv)\n"
    "      --index          write the paragraph index FILE.dxidx of each input (beside it,\n"
    "                       or into the directory -o names) and convert nothing\n"
    "      --index-every N  a saved point in the index at least every N paragraphs\n"
    "                       (default 4096; and at least every 192 KiB)\n"
    "      --paragraphs A-B write only paragraphs A to B of the one input (from 1; A- to\n"
    "                       the end), from its index when FILE.dxidx is there and fresh\n"
    "      --reindex        with --paragraphs: build the index first when it is missing,\n"
    "                       out of date or damaged\n"
    "      --index-file PATH with --paragraphs: the index to read (and with --reindex,\n"
    "                       to write), when it is not FILE.dxidx beside the input\n"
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
  kOptForce,
  kOptIndex,
  kOptReindex,
  kOptParagraphs,
  kOptIndexEvery,
  kOptIndexFile,
  kOptLayout,
  kOptJsonLines,
};

// The option getopt_long has just refused.  A long option is a whole
// argument, and getopt has stepped past it; a short one may sit inside a
// cluster (-rz), where only its letter tells it.
std::string Offending(int argc, char **argv, int before) {
  if (optind > before && optind - 1 < argc && std::string_view(argv[optind - 1]).starts_with("--")) {
    const std::string_view arg = argv[optind - 1];
    return std::string(arg.substr(0, arg.find('=')));
  }
  return std::string("-") + char(optopt);
}

// Whether `arg` gave a value (--help=x) to the long option `name` (or the
// one option it abbreviates), which takes none.
bool TakesNoValue(const option *options, const std::string &name, std::string_view arg) {
  if (!name.starts_with("--") || arg.find('=') == std::string_view::npos) return false;
  const option *match = nullptr;
  for (const option *o = options; o->name; ++o) {
    if (!std::string_view(o->name).starts_with(std::string_view(name).substr(2))) continue;
    if (o->name == std::string_view(name).substr(2)) return o->has_arg == no_argument;
    if (match) return false;
    match = o;
  }
  return match && match->has_arg == no_argument;
}

// Returns false when the run is over (help or version printed).
bool Parse(int argc, char **argv, Options *o) {
  static const option kLong[] = {
      {"to", required_argument, nullptr, 't'},
      {"output", required_argument, nullptr, 'o'},
      {"recursive", no_argument, nullptr, 'r'},
      {"jobs", required_argument, nullptr, 'j'},
      {"timeout", required_argument, nullptr, kOptTimeout},
      {"identify", no_argument, nullptr, kOptIdentify},
      {"verbose", no_argument, nullptr, 'v'},
      {"force", no_argument, nullptr, kOptForce},
      {"charset", required_argument, nullptr, kOptCharset},
      {"stop-every", required_argument, nullptr, kOptStopEvery},
      {"buffer-kb", required_argument, nullptr, kOptBufferKb},
      {"filter", required_argument, nullptr, kOptFilter},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kOptVersion},
      {"index", no_argument, nullptr, kOptIndex},
      {"reindex", no_argument, nullptr, kOptReindex},
      {"index-every", required_argument, nullptr, kOptIndexEvery},
      {"index-file", required_argument, nullptr, kOptIndexFile},
      {"paragraphs", required_argument, nullptr, kOptParagraphs},
      {"layout", no_argument, nullptr, kOptLayout},
      {"json-lines", no_argument, nullptr, kOptJsonLines},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  bool formatGiven = false, layout = false;
  for (;;) {
    const int before = optind;
    const int c = getopt_long(argc, argv, ":t:o:rj:hv", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 't':
        if (!ParseFormat(optarg, &o->format))
          throw UsageError(std::string("unknown format '") + optarg +
                           "' (expected text, html, rtf, md, markdown, json, odt, fodt or trace)");
        o->formatName = optarg;
        formatGiven = true;
        break;
      case kOptLayout: layout = true; break;
      case kOptJsonLines: o->jsonLines = true; break;
      case 'o': o->output = fs::path(optarg); break;
      case 'r': o->recursive = true; break;
      case 'j': o->jobs = Number(optarg, "--jobs", 1, 1024); break;
      case kOptTimeout: o->timeout = Number(optarg, "--timeout", 0, 86400); break;
      case kOptIdentify: o->identify = true; break;
      case 'v': o->verbose = true; break;
      case kOptForce: o->force = true; break;
      case kOptCharset: o->charset = optarg; break;
      case kOptStopEvery: o->stopEvery = Number(optarg, "--stop-every", 1, UINT32_MAX); break;
      case kOptBufferKb: o->bufferKb = Number(optarg, "--buffer-kb", 1, 65536); break;
      case kOptFilter: o->filter = fs::path(optarg); break;
      case 'h': std::fputs(kUsage.data(), stdout); return false;
      case kOptVersion: std::printf("dxconv %s\n", DXCONV_VERSION); return false;
      case kOptIndex: o->index = true; break;
      case kOptReindex: o->reindex = true; break;
      case kOptIndexEvery: o->indexEvery = Number(optarg, "--index-every", 1, UINT32_MAX); break;
      case kOptIndexFile: o->indexFile = fs::path(optarg); break;
      case kOptParagraphs: {
        ParagraphRange range;
        if (!ParseRange(optarg, &range))
          throw UsageError(std::string("invalid range '") + optarg + "' for --paragraphs (expected A-B, A- or A, from 1)");
        o->paragraphs = optarg;
        break;
      }
      case ':': throw UsageError("option '" + Offending(argc, argv, before) + "' needs a value");
      default: {
        const std::string name = Offending(argc, argv, before);
        if (TakesNoValue(kLong, name, argv[optind - 1]))
          throw UsageError("option '" + name + "' takes no value");
        throw UsageError("unknown option '" + name + "'");
      }
    }
  }
  if (o->jsonLines) {
    if (formatGiven && o->format != Format::kJson) throw UsageError("--json-lines writes the json format");
    if (o->output) throw UsageError("--json-lines writes to standard output, not to -o");
    o->format = Format::kJson;
    o->formatName = "json";
  }
  if (layout) {
    if (o->format != Format::kText) throw UsageError("--layout goes with the text format");
    o->format = Format::kLayoutText;
  }
  for (int i = optind; i < argc; ++i) o->inputs.emplace_back(argv[i]);
  if (o->inputs.empty()) throw UsageError("no input files");
  if (!o->paragraphs.empty() && (o->index || o->identify || o->stopEvery || o->recursive || o->inputs.size() != 1))
    throw UsageError("--paragraphs takes one input file, without --index, --identify, --stop-every or -r");
  if (!o->paragraphs.empty() && (o->format == Format::kLayoutText || o->format == Format::kJson))
    throw UsageError("--paragraphs does not go with --layout or json, which are made of the whole document");
  if (o->reindex && o->paragraphs.empty()) throw UsageError("--reindex goes with --paragraphs (--index always writes)");
  if (o->indexFile && o->paragraphs.empty())
    throw UsageError("--index-file goes with --paragraphs (--index writes into the directory -o names)");
  if (o->index && o->identify) throw UsageError("--index and --identify do not go together");
  // An index is a file of its own for each input, never standard output.
  if (o->index && o->jsonLines) throw UsageError("--index and --json-lines do not go together");
  if (o->index && o->output && *o->output == "-")
    throw UsageError("--index writes index files: -o - (standard output) does not go with it");
  // An empty name is the locale's character set to iconv (ASCII, as often
  // as not), where an unset variable was meant: every accent lost.
  if (o->charset.empty()) throw UsageError("--charset needs the name of a character set");
  return true;
}

// A name whose extension is .dx in any case.  A name that is only ".dx"
// has no extension (it is a hidden file's name), as fs::path says.
bool IsDxName(const fs::path &p) {
  const std::string &path = p.native();
  const size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.size() <= 3) return false;
  const std::string_view ext = name.substr(name.size() - 3);
  return ext[0] == '.' && std::tolower((unsigned char)ext[1]) == 'd' && std::tolower((unsigned char)ext[2]) == 'x';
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
  // `id`: the output's, when it exists.
  bool Take(const fs::path &out, const std::optional<FileId> &id) {
    if (id) return ids_.insert(*id).second;
    // Places are normal paths (resolved, or made normal), so their strings
    // are equal exactly when the paths are, and hash faster.
    return paths_.insert(Place(out).native()).second;
  }

 private:
  // A file not there yet is placed in its directory as that resolves, once
  // for all the outputs in it.
  fs::path Place(const fs::path &out) {
    const fs::path name = out.filename();
    if (name.empty() || name == "." || name == "..") return Resolved(out);
    const fs::path directory = out.has_parent_path() ? out.parent_path() : fs::path(".");
    auto [it, fresh] = directories_.try_emplace(directory.native());
    if (fresh) it->second = Resolved(directory);
    return it->second / name;
  }
  static fs::path Resolved(const fs::path &p) {
    std::error_code ec;
    const fs::path place = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : place;
  }

  std::set<FileId> ids_;
  std::unordered_set<std::string> paths_;
  std::unordered_map<std::string, fs::path> directories_;  // by the directory as written
};

struct Input {
  std::string name;   // as the user named it
  fs::path path;
  fs::path relative;  // its place under the output directory
  bool found = false;  // by -r in a directory, not named
};

// The documents under one directory named with -r, each placed under
// `root` in the output directory.
void FindDocuments(const std::string &name, const fs::path &root, std::vector<Input> *inputs, Plan *plan) {
  std::vector<fs::path> found;
  // Each directory read on its own: one that cannot be read is named, and
  // the rest of the tree is still found.  Links to files count; links to
  // directories are not followed.
  std::vector<std::pair<std::string, int>> unreadable;
  std::vector<fs::path> pending{fs::path(name)};
  while (!pending.empty()) {
    const fs::path directory = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type;  // a link to nowhere is neither, and no fault
      if (it->is_regular_file(type)) {
        if (IsDxName(it->path())) found.push_back(it->path());
      } else if (it->is_directory(type) && !it->is_symlink(type)) {
        pending.push_back(it->path());
      }
    }
    if (ec) unreadable.emplace_back(directory.native(), ec.value());
  }
  std::sort(unreadable.begin(), unreadable.end());
  for (const auto &[directory, err] : unreadable)
    plan->failures.push_back(ErrnoText(Quoted(directory) + ": cannot read the directory", err));
  if (unreadable.empty() && found.empty()) plan->failures.push_back("no DX documents found under " + Quoted(name));
  // In the order paths have, part by part: the order of their strings with
  // each separator below every other byte, which compares far faster than
  // paths do (every comparison of two paths splits both into parts).
  std::vector<std::string> keys(found.size());
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    keys[i] = found[i].native();
    std::replace(keys[i].begin(), keys[i].end(), '/', '\0');
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  // The iterator spells each path as the directory named followed by the
  // entries' names, so its place under the output directory is the rest
  // of the string: no path need be split into parts to find it.
  const std::string_view top = name;
  const size_t skip = top.size() + (top.ends_with('/') ? 0 : 1);
  for (size_t i : order) {
    fs::path &p = found[i];
    const std::string_view spelled = p.native();
    fs::path relative = spelled.size() > skip && spelled.starts_with(top) && spelled[skip - 1] == '/'
                            ? fs::path(spelled.substr(skip))
                            : p.lexically_relative(name);
    std::string named = p.native();
    inputs->push_back({std::move(named), std::move(p), root.empty() ? std::move(relative) : root / relative, true});
  }
}

// With several directories named, each is mirrored under its own name in
// the output directory, so that their trees stay apart.
fs::path MirrorName(const std::string &directory) {
  fs::path name = fs::path(directory).lexically_normal().filename();
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    name = fs::canonical(directory, ec).filename();
  }
  if (name.empty())
    throw UsageError("the directory " + Quoted(directory) +
                     " has no name to be mirrored under; convert it on its own");
  return name;
}

Plan MakePlan(const Options &o) {
  Plan plan;
  std::vector<Input> inputs;
  std::vector<std::string> directories;
  for (const std::string &name : o.inputs) {
    std::error_code ec;
    if (!fs::is_directory(name, ec)) {
      inputs.push_back({name, name, fs::path(name).filename()});
    } else if (!o.recursive) {
      plan.failures.push_back(Quoted(name) + ": is a directory (use -r to convert the documents in it)");
    } else {
      directories.push_back(name);
    }
  }
  const bool mirror = directories.size() > 1;
  std::map<fs::path, std::string> mirrored;
  for (const std::string &name : directories) {
    const fs::path root = mirror ? MirrorName(name) : fs::path();
    if (mirror && o.output && !o.identify) {
      const auto [it, fresh] = mirrored.emplace(root, name);
      if (!fresh)
        throw UsageError("the directories " + Quoted(it->second) + " and " + Quoted(name) +
                         " would both be mirrored in " + Quoted((*o.output / root).string()));
    }
    FindDocuments(name, root, &inputs, &plan);
  }

  // One file named on the command line goes to standard output by default.
  const bool single = o.inputs.size() == 1 && inputs.size() == 1 && directories.empty();
  const std::string ext(FormatExtension(o.format));
  // An index is named after the whole name of its document: memo.dx.dxidx.
  const auto outputName = [&](fs::path p) {
    if (!o.index) return p.replace_extension(ext);
    p += ".dxidx";
    return p;
  };
  const bool toStdout = !o.identify && !o.index && single && (!o.output || *o.output == "-");
  if (!o.identify && !single && o.output && *o.output == "-")
    throw UsageError("standard output (-o -) takes one input");
  std::error_code ec;
  const bool intoDirectory = o.output && *o.output != "-" &&
                             (!single || fs::is_directory(*o.output, ec) || o.output->string().ends_with('/'));
  // Several outputs cannot share one file or device.
  if (!o.identify && intoDirectory && fs::exists(*o.output, ec) && !fs::is_directory(*o.output, ec))
    throw UsageError("several inputs need a directory for -o, and " + Quoted(o.output->string()) +
                     " is not one");

  // Every input, so that no output is written over any of them, whichever
  // input it is the output of.  Only an output that exists can be one of
  // them, so the inputs are looked at the first time one does: a run into
  // a new directory looks at none.
  std::map<FileId, const Input *> inputIds;
  bool inputsSeen = false;
  const auto inputWith = [&](const FileId &id) -> const Input * {
    if (!inputsSeen) {
      inputsSeen = true;
      for (const Input &in : inputs)
        if (const auto inId = IdOf(in.path)) inputIds.emplace(*inId, &in);
    }
    const auto it = inputIds.find(id);
    return it == inputIds.end() ? nullptr : it->second;
  };
  // Whether each output directory exists (as stat sees it, through
  // links): no output in one that does not can exist either, and a tree
  // converted into a new directory then costs no look at each output.
  std::unordered_map<std::string, bool> directoryExists;
  const auto outputId = [&](const fs::path &out) -> std::optional<FileId> {
    const std::string &spelled = out.native();
    const size_t slash = spelled.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      auto [it, fresh] = directoryExists.try_emplace(spelled.substr(0, slash));
      if (fresh) {
        struct stat st {};
        it->second = ::stat(it->first.c_str(), &st) == 0;
      }
      if (!it->second) return std::nullopt;
    }
    return IdOf(out);
  };
  // A path's last part, which its normal form keeps unless it is "." or "..".
  const auto plainName = [](const fs::path &p) {
    const fs::path name = p.filename();
    return name.empty() || name == "." || name == ".." ? fs::path() : name;
  };

  OutputsTaken taken;
  for (Input &in : inputs) {
    const std::string name = Quoted(in.name);
    Job job{name, in.path, std::nullopt};
    job.found = in.found;
    if (!o.identify && !toStdout && !o.jsonLines) {
      fs::path out;
      if (intoDirectory)
        out = *o.output / outputName(std::move(in.relative));
      else if (o.output)
        out = *o.output;
      else
        out = outputName(in.path);
      const auto outName = [&] { return Quoted(out.string()); };
      // Beside its input, an output's name is in a directory that may come
      // from anyone (an archive unpacked): a link there, to a file of the
      // user's anywhere, would have the document's text written over that
      // file.  Not followed: refused.  (A link the user names with -o, or
      // finds in the directory -o names, is followed as the user's own;
      // an index beside its input is refused as it is written.)
      struct stat linkStat {};
      if (!o.index && !intoDirectory && !o.output && ::lstat(out.c_str(), &linkStat) == 0 &&
          S_ISLNK(linkStat.st_mode)) {
        plan.failures.push_back(name + ": the output " + outName() +
                                " is a symbolic link, which an output beside its input never follows");
        continue;
      }
      const auto id = outputId(out);
      const bool self = id && id == IdOf(in.path);
      const Input *overwritten = id && !self ? inputWith(*id) : nullptr;
      if (overwritten) {
        plan.failures.push_back(name + ": the output " + outName() + " would overwrite the input " +
                                Quoted(overwritten->name));
        continue;
      }
      // Paths whose last parts differ are never the same path written two
      // ways.
      const fs::path outLast = plainName(out), inLast = plainName(in.path);
      if (self || ((outLast.empty() || inLast.empty() || outLast == inLast) &&
                   out.lexically_normal() == in.path.lexically_normal())) {
        plan.failures.push_back(name + ": the output " + outName() + " would overwrite the input");
        continue;
      }
      if (!taken.Take(out, id)) {
        plan.failures.push_back(name + ": the output " + outName() + " is already written for another input");
        continue;
      }
      job.output = out;
    }
    plan.jobs.push_back(std::move(job));
  }
  return plan;
}

// The filter reads no byte at or past this position: positions are 32-bit
// at the host interface.
constexpr int64_t kFilterReadLimit = 0x7FFFFFFF;

// The size of a regular file, or -1 (missing, not a regular file: the
// session says why).
int64_t RegularFileSize(const fs::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// What the index and range modes drive the session with themselves (their
// records of stop positions are the core's); every other conversion is
// libdxconv's.
struct SessionParts {
  std::optional<Charset> charset;
  std::optional<FilterLibrary> filter;
};

// What the detector says of a file that does not look like DX; nothing for
// one that does, and for one it cannot read or too short to hold a
// document, which are left to the conversion to report.
std::optional<Detection> NotDx(const fs::path &input) {
  Detection d;
  try {
    d = DetectFile(input);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  if (d.LooksLikeDx() || d.tooShort) return std::nullopt;
  return d;
}

// In a worker process.
JobResult ConvertJob(const Job &job, const Options &o, const SessionParts &parts, dxconv_converter *c) {
  if (job.found && !o.force && NotDx(job.input)) return {false, "", true};
  // An index or a range of a file too short for a document is refused as
  // its conversion is.
  const int64_t size = RegularFileSize(job.input);
  try {
    CheckDocumentLength(size);
  } catch (const Failure &f) {
    return {false, job.name + ": " + f.what()};
  }
  if (o.index) return IndexJob(job, o, *parts.filter);
  if (!o.paragraphs.empty()) return RangeJob(job, o, *parts.filter, *parts.charset);
  try {
    const char *format = o.formatName.c_str();
    const dxconv_status status = job.output
                                     ? dxconv_convert_file(c, job.input.c_str(), job.output->c_str(), format)
                                     : dxconv_convert_file_to_fd(c, job.input.c_str(), STDOUT_FILENO, format);
    if (status != DXCONV_OK) return {false, dxconv_error_message(c)};
    if (size > kFilterReadLimit)
      return {true, job.name + ": only the first " + std::to_string(kFilterReadLimit) + " bytes (2 GiB) of " +
                        std::to_string(size) + " were converted: the filter reads no further"};
    return {};
  } catch (const std::exception &f) {
    return {false, job.name + ": " + f.what()};
  }
}

// The first error met writing standard output, kept for the one line that
// reports it (a failed write is an error like any other: --help >/dev/full).
int stdoutError = 0;

void FlushStandardOutput() {
  if (std::fflush(stdout) != 0 && !stdoutError) stdoutError = errno ? errno : EIO;
}

bool StandardOutputWritten() {
  FlushStandardOutput();
  if (!stdoutError && !std::ferror(stdout)) return true;
  Report(ErrnoText("standard output: cannot write", stdoutError ? stdoutError : EIO));
  return false;
}

// --identify: a line per file from the content detector; the filter is not
// needed.  Returns the number of files that are not (likely) DX.
size_t IdentifyAll(const std::vector<Job> &jobs, bool verbose) {
  size_t notDx = 0;
  for (const Job &job : jobs) {
    try {
      const Detection d = DetectFile(job.input);
      std::printf("%s: %s\n", job.name.c_str(), d.Describe().c_str());
      if (verbose)
        for (const std::string &reason : d.reasons) std::printf("  %s\n", reason.c_str());
      if (!d.LooksLikeDx()) ++notDx;
    } catch (const std::exception &f) {
      FlushStandardOutput();
      Report(job.name + ": " + f.what());
      ++notDx;
    }
  }
  FlushStandardOutput();
  return notDx;
}

// Before converting: a file that does not look like DX is skipped when -r
// found it (unless --force) and converted with a warning otherwise.  The
// files -r found are left to the workers to skip when `inWorkers` is set,
// so that they are read at the same time.
// Returns the number skipped.
size_t Screen(bool force, bool inWorkers, std::vector<Job> *jobs) {
  size_t skipped = 0;
  std::erase_if(*jobs, [&](const Job &job) {
    if (job.found && !force && inWorkers) return false;
    const std::optional<Detection> d = NotDx(job.input);
    if (!d) return false;
    if (job.found && !force) {
      ++skipped;
      return true;
    }
    Report("warning: " + job.name + ": " + d->Describe() + "; converting it all the same");
    return false;
  });
  return skipped;
}

std::string SkippedText(size_t skipped) {
  if (!skipped) return "";
  return ", " + std::to_string(skipped) + " skipped as not DX (--force converts them)";
}

int Run(const Options &o) {
  Plan plan = MakePlan(o);
  for (const std::string &line : plan.failures) Report(line);
  size_t failed = plan.failures.size();

  // The character set is checked at once; the filter matters only to
  // convert.
  dxconv_options options;
  dxconv_options_init(&options);
  options.stop_every = o.stopEvery;
  options.buffer_kb = o.bufferKb;
  options.layout = o.format == Format::kLayoutText;
  options.charset = o.charset.c_str();
  if (o.filter) options.filter = o.filter->c_str();
  dxconv_converter *converter = nullptr;
  const dxconv_status opened = dxconv_open(&options, &converter);
  const std::unique_ptr<dxconv_converter, void (*)(dxconv_converter *)> owned(converter, dxconv_close);
  if (opened == DXCONV_ERROR_CHARSET) throw UsageError(dxconv_error_message(converter));

  if (o.identify) return (failed + IdentifyAll(plan.jobs, o.verbose)) ? kExitFailure : kExitOk;
  // The workers skip what -r found that is not DX; without a filter there
  // are no workers, and it is skipped here, so that the files reported as
  // not converted are those that look like DX.
  size_t skipped = Screen(o.force, opened == DXCONV_OK, &plan.jobs);
  size_t total = plan.jobs.size() + plan.failures.size();
  if (!plan.jobs.empty()) {
    if (opened != DXCONV_OK) {
      Report(converter ? dxconv_error_message(converter) : "out of memory");
      return kExitFailure;
    }
    // The ODF module once, here, rather than in every worker; a failure is
    // the conversions' to report.
    if (o.format == Format::kOdt || o.format == Format::kFodt) LoadOdfModule();
    SessionParts parts;
    if (o.index || !o.paragraphs.empty()) {
      parts.charset.emplace(o.charset);
      parts.filter.emplace(o.filter.value_or(FilterLibrary::DefaultPath()));
      if (o.bufferKb) DxHostSetOptionU32(DX_OPTION_BUFFER_KB, o.bufferKb);
    }
    {
      BatchOptions batch;
      std::optional<RecordSpool> spool;
      if (o.jsonLines) {
        try {
          spool.emplace();
        } catch (const Failure &f) {
          std::fprintf(stderr, "dxconv: %s\n", f.what());
          return kExitFailure;
        }
        for (size_t k = 0; k < plan.jobs.size(); ++k) plan.jobs[k].output = spool->PathFor(k);
        batch.onSuccess = [&](const Job &job) { return spool->Deliver(job, stdout); };
      }
      // One document takes one worker, however many cores there are (asking
      // reads a file of /sys).
      batch.jobs = o.jobs                  ? o.jobs
                   : plan.jobs.size() == 1 ? 1u
                                           : std::max(1u, std::thread::hardware_concurrency());
      batch.timeout = o.timeout;
      batch.progress = plan.jobs.size() > 1 && isatty(STDERR_FILENO);
      const BatchCounts counts =
          RunBatch(plan.jobs, batch, [&](const Job &job) { return ConvertJob(job, o, parts, converter); });
      failed += counts.failed;
      skipped += counts.skipped;
      total -= counts.skipped;
    }
  }
  if (total > 1 || skipped)
    Report(std::to_string(total - failed) + " of " + std::to_string(total) + (o.index ? " documents indexed, " : " documents converted, ") +
           std::to_string(failed) + " failed" + SkippedText(skipped));
  return failed ? kExitFailure : kExitOk;
}

}  // namespace

int Main(int argc, char **argv) {
  // A write past the file size limit (ulimit -f) fails with EFBIG and is
  // reported as a full disk is, here and in every child.
  signal(SIGXFSZ, SIG_IGN);
  Options options;
  int status = kExitOk;
  try {
    if (Parse(argc, argv, &options)) status = Run(options);
  } catch (const UsageError &e) {
    Report(e.what());
    std::fputs("Try 'dxconv --help' for more information.\n", stderr);
    return kExitUsage;
  } catch (const std::exception &e) {
    Report(e.what());
    status = kExitFailure;
  }
  if (!StandardOutputWritten()) status = std::max(status, int(kExitFailure));
  return status;
}

}  // namespace dxconv
