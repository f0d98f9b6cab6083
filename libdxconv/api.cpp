// The C API of libdxconv over the converter's core.  Every entry point
// catches what the core throws and turns it into a status and a message
// that names the file: no exception leaves the library.

#include "dxfilter/dxconv.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/document_input.h"
#include "dxconv/error.h"
#include "dxconv/filter_library.h"
#include "dxconv/host_file.h"
#include "dxconv/identify.h"
#include "dxconv/index.h"
#include "dxconv/message.h"
#include "dxconv/output_file.h"
#include "dxconv/range.h"
#include "dxconv/renderer.h"
#include "dxconv/session.h"

#ifndef DXCONV_VERSION
#define DXCONV_VERSION "unknown"
#endif

struct dxconv_converter {
  std::optional<dxconv::Charset> charset;
  std::optional<dxconv::FilterLibrary> filter;
  dxconv::SessionOptions session;
  uint32_t testFault = 0;
  bool layout = false;
  bool skipNotDx = false;
  dxconv_status code = DXCONV_OK;
  std::string message;
  std::string variant;  // of the last document converted
};

// A document and the index its ranges are read with: the file beside it,
// or one built in memory.
struct dxconv_document {
  std::string path;
  std::unique_ptr<dxconv::LoadedIndex> loaded;
  std::string built;
  std::optional<dxconv::IndexView> view;
  const dxconv::IndexView &index() const { return loaded ? loaded->view() : *view; }
};

namespace {
using namespace dxconv;

// A failure with its status, thrown inside the library only.
struct ApiError {
  dxconv_status code;
  std::string message;
};

constexpr std::string_view kMemoryName = "<memory>";

// The formats whose output is not text; every other format is UTF-8 text.
constexpr std::string_view kBinaryFormats[] = {"odt"};

Format FormatOf(const dxconv_converter &c, const char *name) {
  Format format{};
  if (!name || !ParseFormat(name, &format))
    throw ApiError{DXCONV_ERROR_ARGUMENT, std::string("unknown format '") + (name ? name : "(null)") + "'"};
  if (c.layout) {
    if (format != Format::kText) throw ApiError{DXCONV_ERROR_ARGUMENT, "the layout option goes with the text format"};
    format = Format::kLayoutText;
  }
  return format;
}

void Require(const void *p, const char *what) {
  if (!p) throw ApiError{DXCONV_ERROR_ARGUMENT, std::string(what) + " is null"};
}

// "name: reason", the name quoted when it holds a control character, so
// that a message stays one line whatever bytes a file name has.
std::string Named(std::string_view name, std::string_view reason) {
  std::string line = Quoted(name);
  line += ": ";
  line += reason;
  return line;
}

// Runs `fn`, keeping its outcome in the converter.  `name` is the file a
// document's failure is reported against.
template <typename Fn>
dxconv_status Guard(dxconv_converter *c, std::string_view name, Fn &&fn) noexcept {
  if (!c) return DXCONV_ERROR_ARGUMENT;
  auto fail = [&](dxconv_status code, std::string message) {
    c->code = code;
    try {
      // One line whatever the caller passed in: a control character in a
      // format's or a filter's name, or in the loader's reason, is escaped
      // as in a quoted file name.
      c->message = OneLine(message);
    } catch (...) {
      c->message.clear();
    }
    return code;
  };
  c->code = DXCONV_OK;
  c->message.clear();
  c->variant.clear();
  try {
    fn();
    return DXCONV_OK;
  } catch (const ApiError &e) {
    return fail(e.code, e.message);
  } catch (const OutputFailure &f) {
    return fail(DXCONV_ERROR_OUTPUT, f.what());
  } catch (const Failure &f) {
    return fail(DXCONV_ERROR_DOCUMENT, Named(name, f.what()));
  } catch (const std::bad_alloc &) {
    return fail(DXCONV_ERROR_MEMORY, Named(name, "out of memory"));
  } catch (const std::exception &e) {
    return fail(DXCONV_ERROR_INTERNAL, Named(name, e.what()));
  } catch (...) {
    return fail(DXCONV_ERROR_INTERNAL, Named(name, "unexpected failure"));
  }
}

DocumentInput OpenInput(const char *path) {
  Require(path, "the input path");
  try {
    return DocumentInput::File(path);
  } catch (const Failure &f) {
    throw ApiError{DXCONV_ERROR_INPUT, Named(path, f.what())};
  }
}

DocumentInput MemoryInput(const void *document, size_t length, const char *name) {
  if (length) Require(document, "the document");
  return DocumentInput::Memory({static_cast<const unsigned char *>(document), length},
                               std::string(name ? std::string_view(name) : kMemoryName));
}

// The test-only fault switch: see DXCONV_TEST_FAULT_MARKERS.
void InjectFault(const dxconv_converter &c, const DocumentInput &input) {
  if (c.testFault != DXCONV_TEST_FAULT_MARKERS) return;
  static constexpr std::string_view kCrash = "DXCONV-TEST-CRASH", kHang = "DXCONV-TEST-HANG";
  std::vector<unsigned char> bytes(size_t(input.size()));
  bytes.resize(input.ReadAt(0, bytes));
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  if (text.find(kCrash) != std::string_view::npos) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (text.find(kHang) != std::string_view::npos)
    for (;;) pause();
}

const FilterLibrary &FilterOf(const dxconv_converter &c) {
  if (!c.filter) throw ApiError{DXCONV_ERROR_FILTER, "the converter has no filter (its open failed)"};
  return *c.filter;
}

// An output that is the input (its path again, a link to it, another name
// of the file) would be replaced by its own conversion: refused, in
// dxconv's words.
void RefuseOverwritingInput(const char *input, const char *output) {
  if (SameFile(output, input))
    throw ApiError{DXCONV_ERROR_OUTPUT, Named(input, "the output " + Quoted(output) + " would overwrite the input")};
}

// What comes before a conversion: the length, and with skip_not_dx the
// detector's verdict.
void Screen(const dxconv_converter &c, const DocumentInput &input) {
  // The detector first, as dxconv -r judges a file: a short file of another
  // format (a JCAMP-DX spectrum's two labels) is left alone as that format,
  // not refused as a document too short.
  if (c.skipNotDx) {
    // Judged from the bytes the filter then reads again from the page cache,
    // rather than by a caller that would open the file twice.
    const Detection d = Detect(input);
    // An empty file is the filter's to refuse, as dxconv -r leaves it.
    if (!d.LooksLikeDx() && !d.tooShort) throw ApiError{DXCONV_NOT_DX, Named(input.source(), d.Describe())};
  }
  CheckDocumentLength(input.size());
}

void Render(dxconv_converter &c, const DocumentInput &input, Format format, std::FILE *out, bool screened = false) {
  if (!screened) Screen(c, input);
  // Where a fault of the filter's would strike: the output begun.
  InjectFault(c, input);
  auto renderer = MakeRenderer(format, out, *c.charset);
  c.variant = ConvertDocument(FilterOf(c), input, *renderer, c.session);
  // A file cut short, grown or rewritten while it was read gives an output
  // that is neither the old document nor the new one.
  if (input.Changed())
    throw ApiError{DXCONV_ERROR_INPUT, Named(input.source(), "changed while it was read (its size or time is not what "
                                                             "it was when it was opened)")};
}

// Hands `write` a stream into a buffer of open_memstream's, which becomes
// the caller's (freed with dxconv_free) once everything is written.
template <typename Write>
void WriteToMemory(Write write, char **data, size_t *size) {
  Require(data, "the output pointer");
  Require(size, "the output size pointer");
  char *buffer = nullptr;
  size_t length = 0;
  std::FILE *out = open_memstream(&buffer, &length);
  if (!out) throw std::bad_alloc();
  try {
    write(out);
  } catch (...) {
    std::fclose(out);
    std::free(buffer);
    throw;
  }
  const bool failed = std::fflush(out) != 0 || std::ferror(out);
  std::fclose(out);
  if (failed) {
    std::free(buffer);
    throw std::bad_alloc();
  }
  *data = buffer;
  *size = length;
}

// Converts into a buffer of open_memstream's.
void RenderToMemory(dxconv_converter &c, const DocumentInput &input, Format format, char **data,
                    size_t *size) {
  WriteToMemory([&](std::FILE *out) { Render(c, input, format, out); }, data, size);
}

// Where libdxconv.so itself lies: the filter is installed beside it.
std::filesystem::path DefaultFilterPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&dxconv_open), &info) && info.dli_fname && *info.dli_fname) {
    std::error_code ec;
    const auto self = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return self.parent_path() / "libdxfilter.so";
  }
  return "libdxfilter.so";  // let the dynamic loader search
}

void Copy(char *to, size_t room, std::string_view from) {
  const size_t n = std::min(room - 1, from.size());
  if (n) std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

constexpr int32_t ConfidenceCode(Confidence c) {
  switch (c) {
    case Confidence::kSure: return DXCONV_CONFIDENCE_SURE;
    case Confidence::kLikely: return DXCONV_CONFIDENCE_LIKELY;
    case Confidence::kUnlikely: return DXCONV_CONFIDENCE_UNLIKELY;
  }
  return DXCONV_CONFIDENCE_UNLIKELY;
}

// The detector's verdict, then the filter's own reading (which throws
// Failure when the filter cannot open the file).
void Identify(const dxconv_converter &c, const DocumentInput &input, dxconv_identity *identity) {
  Require(identity, "the identity record");
  if (identity->size < sizeof(dxconv_identity))
    throw ApiError{DXCONV_ERROR_ARGUMENT, "the identity record is smaller than this library's"};
  const Detection d = Detect(input);

  const uint32_t size = identity->size;
  std::memset(identity, 0, sizeof *identity);
  identity->size = size;
  identity->is_dx = d.verdict != Verdict::kNotDx;
  identity->confidence = ConfidenceCode(d.confidence);
  Copy(identity->variant, sizeof identity->variant, VariantName(d.verdict));
  Copy(identity->other_format, sizeof identity->other_format, d.kind);
  std::string reasons;
  for (const std::string &r : d.reasons) {
    if (reasons.size() + r.size() + 1 >= sizeof identity->reasons) break;
    reasons += r;
    reasons += '\n';
  }
  Copy(identity->reasons, sizeof identity->reasons, reasons);
  const std::string variant = IdentifyDocument(FilterOf(c), input, c.session.bufferKb);
  Copy(identity->filter_variant, sizeof identity->filter_variant, variant);
}

}  // namespace

extern "C" {

int dxconv_api_version(void) { return DXCONV_API_VERSION; }

const char *dxconv_version(void) { return DXCONV_VERSION; }

// The record as callers built against this header lay it out: a library
// that knows fewer fields refuses a record whose bytes past its own are not
// all zero, padding included.
static_assert(sizeof(void *) != 8 || (offsetof(dxconv_options, skip_not_dx) == 40 && sizeof(dxconv_options) == 48));

void dxconv_options_init(dxconv_options *options) {
  if (!options) return;
  std::memset(options, 0, sizeof *options);  // the padding too
  options->size = sizeof *options;
}

dxconv_status dxconv_open(const dxconv_options *options, dxconv_converter **converter) {
  if (!converter) return DXCONV_ERROR_ARGUMENT;
  *converter = new (std::nothrow) dxconv_converter;
  if (!*converter) return DXCONV_ERROR_MEMORY;
  dxconv_converter *c = *converter;
  return Guard(c, "", [&] {
    dxconv_options o;
    dxconv_options_init(&o);
    if (options) {
      constexpr size_t kFirst = offsetof(dxconv_options, stop_every);
      if (options->size < kFirst)
        throw ApiError{DXCONV_ERROR_ARGUMENT, "the options record is too small to be one"};
      const size_t n = std::min<size_t>(options->size, sizeof o);
      std::memcpy(reinterpret_cast<char *>(&o) + kFirst, reinterpret_cast<const char *>(options) + kFirst, n - kFirst);
      const auto *extra = reinterpret_cast<const unsigned char *>(options);
      for (size_t i = sizeof o; i < options->size; ++i)
        if (extra[i])
          throw ApiError{DXCONV_ERROR_ARGUMENT, "the options record sets fields this library does not know"};
    }
    try {
      c->charset.emplace(o.charset ? o.charset : "IBM437");
    } catch (const Failure &f) {
      throw ApiError{DXCONV_ERROR_CHARSET, f.what()};
    }
    try {
      c->filter.emplace(o.filter ? std::filesystem::path(o.filter) : DefaultFilterPath());
    } catch (const Failure &f) {
      throw ApiError{DXCONV_ERROR_FILTER, f.what()};
    }
    c->session.stopEvery = o.stop_every;
    c->session.bufferKb = o.buffer_kb;
    c->testFault = o.test_fault;
    c->layout = o.layout != 0;
    c->skipNotDx = o.skip_not_dx != 0;
  });
}

void dxconv_close(dxconv_converter *converter) { delete converter; }

const char *dxconv_last_variant(const dxconv_converter *converter) {
  return converter ? converter->variant.c_str() : "";
}

dxconv_status dxconv_error_code(const dxconv_converter *converter) {
  return converter ? converter->code : DXCONV_ERROR_ARGUMENT;
}

const char *dxconv_error_message(const dxconv_converter *converter) {
  return converter ? converter->message.c_str() : "no converter";
}

const char *dxconv_format_extension(const char *format) {
  Format f{};
  if (!format || !ParseFormat(format, &f)) return nullptr;
  // The extensions are string literals, so the view ends in a NUL.
  return FormatExtension(f).data();
}

int dxconv_format_is_binary(const char *format) {
  Format f{};
  if (!format || !ParseFormat(format, &f)) return -1;
  return std::find(std::begin(kBinaryFormats), std::end(kBinaryFormats), std::string_view(format)) !=
         std::end(kBinaryFormats);
}

dxconv_status dxconv_convert_file(dxconv_converter *c, const char *input, const char *output, const char *format) {
  return Guard(c, input ? input : "", [&] {
    const Format f = FormatOf(*c, format);
    Require(output, "the output path");
    Require(input, "the input path");
    RefuseOverwritingInput(input, output);
    // With skip_not_dx, a file that is not DX is left alone before its
    // output is begun, as dxconv -r leaves it: no directory is made for it.
    std::optional<DocumentInput> in;
    if (c->skipNotDx) {
      try {
        in.emplace(DocumentInput::File(input));
      } catch (const Failure &) {
        // reported below, after the output, as without skip_not_dx
      }
      if (in) Screen(*c, *in);
    }
    const bool screened = in.has_value();
    // The output first, as dxconv has always done: an unwritable output is
    // reported whatever the input.
    OutputFile out(output);
    if (!in) in.emplace(OpenInput(input));
    Render(*c, *in, f, out.stream(), screened);
    out.Commit();
  });
}

dxconv_status dxconv_convert_file_to_fd(dxconv_converter *c, const char *input, int fd, const char *format) {
  return Guard(c, input ? input : "", [&] {
    const Format f = FormatOf(*c, format);
    const DocumentInput in = OpenInput(input);
    const std::string name = fd == STDOUT_FILENO ? "standard output" : "file descriptor " + std::to_string(fd);
    const int own = dup(fd);
    if (own < 0) throw OutputFailure(ErrnoText(name + ": cannot write", errno));
    std::FILE *out = fdopen(own, "w");
    if (!out) {
      const int err = errno;
      close(own);
      throw OutputFailure(ErrnoText(name + ": cannot write", err));
    }
    Unbuffer(out);
    try {
      Render(*c, in, f, out);
      FlushStream(out, name);
    } catch (...) {
      std::fclose(out);
      throw;
    }
    std::fclose(out);
  });
}

dxconv_status dxconv_convert_file_to_memory(dxconv_converter *c, const char *input, const char *format, char **data,
                                            size_t *size) {
  return Guard(c, input ? input : "", [&] {
    const Format f = FormatOf(*c, format);
    RenderToMemory(*c, OpenInput(input), f, data, size);
  });
}

dxconv_status dxconv_convert_memory(dxconv_converter *c, const void *document, size_t length, const char *name,
                                    const char *format, char **data, size_t *size) {
  return Guard(c, name ? std::string_view(name) : kMemoryName, [&] {
    const Format f = FormatOf(*c, format);
    RenderToMemory(*c, MemoryInput(document, length, name), f, data, size);
  });
}

dxconv_status dxconv_identify_file(dxconv_converter *c, const char *path, dxconv_identity *identity) {
  return Guard(c, path ? path : "", [&] { Identify(*c, OpenInput(path), identity); });
}

dxconv_status dxconv_identify_memory(dxconv_converter *c, const void *document, size_t length, const char *name,
                                     dxconv_identity *identity) {
  return Guard(c, name ? std::string_view(name) : kMemoryName,
               [&] { Identify(*c, MemoryInput(document, length, name), identity); });
}

dxconv_status dxconv_document_open(dxconv_converter *c, const char *path, int write_index,
                                   dxconv_document **document) {
  return Guard(c, path ? path : "", [&] {
    Require(document, "the document pointer");
    *document = nullptr;
    CheckDocumentLength(OpenInput(path).size());
    auto d = std::make_unique<dxconv_document>();
    d->path = path;
    const std::filesystem::path indexPath = IndexPathFor(path);
    try {
      d->loaded = LoadIndex(indexPath, path);
    } catch (const IndexFailure &) {
      d->loaded.reset();  // damaged or out of date: never used, built again
    }
    if (!d->loaded) {
      const DocumentIndex index = BuildIndex(FilterOf(*c), path);
      // The index is a cache: a document where none can be written (a
      // read-only archive, a full disk) opens all the same, its index held
      // here only, rather than fail after it was built.
      if (write_index) try {
          WriteIndexFile(index, indexPath, OutputNamed::kByDxconv);
        } catch (const OutputFailure &) {
        }
      d->built = EncodeIndex(index);
      d->view.emplace(d->built);
    }
    *document = d.release();
  });
}

void dxconv_document_close(dxconv_document *document) { delete document; }

uint64_t dxconv_document_paragraphs(const dxconv_document *document) {
  return document ? document->index().paragraphs() : 0;
}

dxconv_status dxconv_document_read(dxconv_converter *c, const dxconv_document *d, uint64_t first, uint64_t last,
                                   const char *format, char **data, size_t *size) {
  return Guard(c, d ? std::string_view(d->path) : std::string_view(), [&] {
    Require(d, "the document");
    Require(data, "the output pointer");
    Require(size, "the output size pointer");
    const Format f = FormatOf(*c, format);
    if (f == Format::kLayoutText || f == Format::kJson)
      throw ApiError{DXCONV_ERROR_ARGUMENT, "paragraph ranges are not read with the layout option or as json"};
    if (first == 0 || last < first)
      throw ApiError{DXCONV_ERROR_ARGUMENT, "a paragraph range runs from paragraph 1 on, its first before its last"};
    const IndexView &index = d->index();
    if (first > index.paragraphs())
      throw ApiError{DXCONV_ERROR_ARGUMENT, Named(d->path, "there is no paragraph " + std::to_string(first) +
                                                              ": the document has " +
                                                              std::to_string(index.paragraphs()))};
    {
      InputFile input(d->path);
      if (!(StampOf(input.fd()) == index.source())) throw Failure("the document has changed since it was opened");
    }
    WriteToMemory([&](std::FILE *out) { WriteRange(FilterOf(*c), d->path, &index, {first, last}, f, *c->charset, out); },
                  data, size);
  });
}

void dxconv_free(void *data) { std::free(data); }

}  // extern "C"
