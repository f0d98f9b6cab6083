// A renderer is a plain client of the output calls: it receives them one by
// one, in order, and writes its format as it goes.  One file per format.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dxconv/call.h"
#include "dxconv/code_bytes.h"
#include "dxconv/identify.h"

namespace dxconv {

class Charset;
struct PageState;

struct DocumentInfo {
  // The input's file name, as PrintableUtf8 gives it: valid UTF-8 with no
  // control character, whatever bytes the name has.
  std::string title;
  std::string variant;  // as the filter names it
  std::string source;   // the input's path as it was given
  // The content detector's verdict on the input, for a renderer that asks.
  std::optional<Detection> detection = std::nullopt;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Whether Begin should have the detector's verdict (it reads the input's
  // first bytes once more).
  virtual bool WantsDetection() const { return false; }
  virtual void Begin(const DocumentInfo &) {}
  virtual void Put(const Call &call) = 0;
  // The kinds of call (a bit for each CallKind) that Put ignores whatever
  // their arguments and whatever came before: a read that never stops need
  // not hand them over, nor take back the room lent for text around them.
  virtual uint32_t IgnoredKinds() const { return 0; }
  // Characters in a row, the same as Put(CharCall(code)) for each, for a
  // renderer without text forms (below).
  virtual void PutText(std::span<const uint32_t> codes) {
    for (uint32_t code : codes) Put(CharCall(code));
  }

  // Characters are nearly all of a document's calls, so a renderer may take
  // them straight from the session's character routine.  TextForms gives
  // the bytes each code below 256 stands for in the renderer's own buffer
  // (an entry with no bytes: that code goes through Put).  OpenText lends
  // the free room of that buffer; the routine copies each character's form
  // there, a whole CodeBytes slot at a time, and before any other call to
  // the renderer the session hands back with CloseText where the copied
  // bytes end.  The whole is the same as Put(CharCall(code)) for each.
  // OpenText may lend less than CodeBytes::kRoom bytes (nothing) when the
  // next character needs more than its form (a pending control word):
  // that one then goes through Put, and the session asks again.
  virtual const std::array<CodeBytes, 256> *TextForms() const { return nullptr; }
  virtual std::span<char> OpenText() { return {}; }
  virtual void CloseText(const char * /*end*/) {}
  // A renderer whose paragraph break is a few bytes may take it with the
  // room still lent: ParagraphBreakInText is the same as CloseText(end),
  // Put of the break and OpenText lending the rest of the room, and returns
  // where the break's bytes end.  It writes at most CodeBytes::kRoom bytes.
  virtual bool WritesBreaksInText() const { return false; }
  virtual char *ParagraphBreakInText(char *end) noexcept { return end; }
  // After the end of the document: closes what is open.
  virtual void End() {}
  // Before the first call of a read that begins at a paragraph in the middle
  // of the document: what a read from the start would have left in force
  // there.  Writes nothing; the default puts the layout's calls.
  virtual void Prime(const PageState &state);
};

// kLayoutText is the text format with --layout: it has no name of its own.
enum class Format { kTrace, kText, kHtml, kRtf, kMarkdown, kLayoutText, kJson, kOdt, kFodt };

// "trace", "text", "html", "rtf", "md" (or "markdown"), "json", "odt",
// "fodt"; false for an unknown name.
bool ParseFormat(std::string_view name, Format *format);
// The file name extension of a format, with its dot.
std::string_view FormatExtension(Format format);

// Renderers write to `out`, which they do not own; `charset` outlives them.
std::unique_ptr<Renderer> MakeTraceRenderer(std::FILE *out);
std::unique_ptr<Renderer> MakeTextRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeHtmlRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeRtfRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeMarkdownRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeLayoutTextRenderer(std::FILE *out, const Charset &charset);
std::unique_ptr<Renderer> MakeJsonRenderer(std::FILE *out, const Charset &charset);
// OpenDocument Text: the zipped package, or with `flat` the single-file form.
// The first call opens libdxconv-odf.so (odf_module.h); when it cannot be
// opened, this and every later call throw std::runtime_error with one line
// naming the module and why.
std::unique_ptr<Renderer> MakeOdtRenderer(std::FILE *out, const Charset &charset, bool flat);
// Opens the ODF module now, as the first ODF renderer would: for a process
// about to fork workers that would each open it.  False when it cannot be
// opened (MakeOdtRenderer then says why).
bool LoadOdfModule();
std::unique_ptr<Renderer> MakeRenderer(Format format, std::FILE *out, const Charset &charset);

}  // namespace dxconv
