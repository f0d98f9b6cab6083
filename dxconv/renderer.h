// A renderer is a plain client of the output calls: it receives them one by
// one, in order, and writes its format as it goes.  One file per format.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dxconv/call.h"

namespace dxconv {

class Charset;

struct DocumentInfo {
  // The input's file name, as PrintableUtf8 gives it: valid UTF-8 with no
  // control character, whatever bytes the name has.
  std::string title;
  std::string variant;  // as the filter names it
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void Begin(const DocumentInfo &) {}
  virtual void Put(const Call &call) = 0;
  // Characters in a row, the same as Put(CharCall(code)) for each.  They
  // are nearly all of a document's calls, so the session hands them over in
  // runs, and a renderer takes a run in one loop of its own.
  virtual void PutText(std::span<const uint32_t> codes) {
    for (uint32_t code : codes) Put(CharCall(code));
  }
  // After the end of the document: closes what is open.
  virtual void End() {}
};

enum class Format { kTrace, kText, kHtml, kRtf, kOdt, kFodt };

// "trace", "text", "html", "rtf", "odt", "fodt"; false for an unknown name.
bool ParseFormat(std::string_view name, Format *format);
// The file name extension of a format, with its dot.
std::string_view FormatExtension(Format format);

// Renderers write to `out`, which they do not own; `charset` outlives them.
std::unique_ptr<Renderer> MakeTraceRenderer(std::FILE *out);
std::unique_ptr<Renderer> MakeTextRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeHtmlRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeRtfRenderer(std::FILE *out, const Charset &charset);
// OpenDocument Text: the zipped package, or with `flat` the single-file form.
std::unique_ptr<Renderer> MakeOdtRenderer(std::FILE *out, const Charset &charset, bool flat);
std::unique_ptr<Renderer> MakeRenderer(Format format, std::FILE *out, const Charset &charset);

}  // namespace dxconv
