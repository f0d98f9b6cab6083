// The converter behind the filter: a DX file through dxconv's session and
// every renderer but OpenDocument's (revenge_fuzzer drives that path), as
// libdxconv converts a document in memory.  Byte 0 picks the read: bits 0-1
// stop the filter never, at every paragraph, every 2nd or every 5th and
// resume it in a fresh record; bits 2-3 the read buffer (what the store
// answers, 1, 2 or 64 KB).  The rest is the file.
//
// What must always hold, whatever the file: each output is valid UTF-8 with
// no control character beyond those its format uses for lines, tabs and
// pages (the RTF is ASCII, its groups balanced and closed); the JSON
// record parses and its text is the text output; the HTML holds nothing
// after its head but its own tags and entities, and the characters of its
// paragraphs are those of the text output; so are those of the laid-out
// text; and no format fails where the text output did not.  Every format
// is read the same way, so the formats agree with one another whatever a
// stop changes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "dxconv/charset.h"
#include "dxconv/document_input.h"
#include "dxconv/error.h"
#include "dxconv/filter_library.h"
#include "dxconv/renderer.h"
#include "dxconv/session.h"
#include "fuzz/fuzz_text.h"

namespace {

[[noreturn]] void Fail(const char *format, const char *what) {
  std::fprintf(stderr, "convert_fuzzer: %s: %s\n", format, what);
  __builtin_trap();
}
#define CHECK(cond, what) \
  do {                    \
    if (!(cond)) Fail(name, what); \
  } while (0)

// The filter with the fuzzer's coverage, built beside this program.
const dxconv::FilterLibrary &Filter() {
  static const dxconv::FilterLibrary filter(dxconv::ProgramLibraryDir() / "libdxfuzz-filter.so");
  return filter;
}

// The output of one renderer over the document, or nothing when the
// conversion fails.
bool Render(dxconv::Format format, const dxconv::DocumentInput &input, const dxconv::SessionOptions &options,
            std::string *out) {
  static const dxconv::Charset charset;
  char *data = nullptr;
  size_t size = 0;
  std::FILE *f = open_memstream(&data, &size);
  if (!f) std::abort();
  bool ok = true;
  try {
    std::unique_ptr<dxconv::Renderer> renderer = dxconv::MakeRenderer(format, f, charset);
    dxconv::ConvertDocument(Filter(), input, *renderer, options);
  } catch (const dxconv::Failure &) {
    ok = false;
  }
  std::fclose(f);
  out->assign(data, size);
  std::free(data);
  return ok;
}

void CheckUtf8(const char *name, const std::string &x, std::string_view allowed) {
  if (const char *fault = TextFault(x, allowed)) Fail(name, fault);
}

// The characters of a text, whitespace left out.
std::string Visible(std::string_view s) {
  std::string v;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f') v += c;
  return v;
}

// The characters of the HTML's paragraphs: its own tags left out, its
// entities read.  Anything else that looks like markup is a fault.
std::string HtmlText(const char *name, const std::string &page) {
  const size_t open = page.find("<main");
  const size_t close = page.rfind("</main>");
  CHECK(open != std::string::npos && close != std::string::npos && open < close, "no <main>");
  static const char *kTags[] = {"p", "/p", "b", "/b", "u", "/u", "sup", "/sup", "sub", "/sub", "br", "hr"};
  static const std::pair<const char *, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string text;
  for (size_t i = page.find('>', open) + 1; i < close; ++i) {
    if (page[i] == '<') {
      const size_t end = page.find('>', i);
      CHECK(end != std::string::npos && end < close, "an unclosed tag");
      const std::string tag = page.substr(i + 1, end - i - 1);
      const std::string tagName = tag.substr(0, tag.find(' '));
      bool known = false;
      for (const char *t : kTags) known = known || tagName == t;
      CHECK(known, "a tag the page does not write");
      i = end;
    } else if (page[i] == '&') {
      bool known = false;
      for (const auto &[entity, c] : kEntities) {
        if (page.compare(i, std::strlen(entity), entity) == 0) {
          text += c;
          i += std::strlen(entity) - 1;
          known = true;
          break;
        }
      }
      CHECK(known, "a bare &");
    } else {
      CHECK(page[i] != '>', "a bare >");
      text += page[i];
    }
  }
  return Visible(text);
}

// Printable ASCII in one group, which every brace inside keeps balanced.
void CheckRtf(const char *name, const std::string &rtf) {
  CHECK(rtf.compare(0, 6, "{\\rtf1") == 0, "no RTF header");
  int depth = 0;
  size_t end = 0;  // where the document's group closes
  for (size_t i = 0; i < rtf.size(); ++i) {
    const unsigned char c = rtf[i];
    CHECK(c < 0x80 && (c >= 0x20 || c == '\n'), "not printable ASCII");
    CHECK(depth > 0 || i == 0 || c == '\n', "text after the document's group");
    if (c == '\\') {
      // An escaped brace or backslash, or a control word's first letter.
      CHECK(i + 1 < rtf.size(), "a backslash at the end");
      const unsigned char next = rtf[++i];
      CHECK(next < 0x80 && (next >= 0x20 || next == '\n'), "not printable ASCII");
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) end = i;
    CHECK(depth >= 0, "a } that closes no group");
  }
  CHECK(depth == 0 && end > 0, "groups left open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint32_t kStops[] = {0, 1, 2, 5};
  static constexpr uint32_t kBuffers[] = {0, 1, 2, 64};
  const dxconv::SessionOptions options{kStops[data[0] & 3], kBuffers[(data[0] >> 2) & 3]};
  const std::span<const unsigned char> bytes(data + 1, size - 1);
  try {
    dxconv::CheckDocumentLength(int64_t(bytes.size()));
  } catch (const dxconv::Failure &) {
    return 0;
  }
  const dxconv::DocumentInput input = dxconv::DocumentInput::Memory(bytes, "fuzz.dx");

  std::string text;
  if (!Render(dxconv::Format::kText, input, options, &text)) return 0;
  const char *name = "text";
  CheckUtf8(name, text, "\t\n\f");
  const std::string visible = Visible(text);

  std::string out;
  name = "layout";
  CHECK(Render(dxconv::Format::kLayoutText, input, options, &out), "failed where text did not");
  CheckUtf8(name, out, "\n\f");
  CHECK(Visible(out) == visible, "characters other than the text output's");

  name = "html";
  CHECK(Render(dxconv::Format::kHtml, input, options, &out), "failed where text did not");
  CheckUtf8(name, out, "\n");
  CHECK(HtmlText(name, out) == visible, "characters other than the text output's");

  name = "json";
  CHECK(Render(dxconv::Format::kJson, input, options, &out), "failed where text did not");
  CheckUtf8(name, out, "\n");
  const nlohmann::json record = nlohmann::json::parse(out, nullptr, false);
  CHECK(!record.is_discarded() && record.is_object(), "not one JSON object");
  CHECK(record.contains("text") && record["text"].is_string() && record["text"].get<std::string>() == text,
        "its text is not the text output");

  name = "rtf";
  CHECK(Render(dxconv::Format::kRtf, input, options, &out), "failed where text did not");
  CheckRtf(name, out);

  name = "md";
  CHECK(Render(dxconv::Format::kMarkdown, input, options, &out), "failed where text did not");
  CheckUtf8(name, out, "\t\n");

  name = "trace";
  CHECK(Render(dxconv::Format::kTrace, input, options, &out), "failed where text did not");
  CheckUtf8(name, out, "\n");
  return 0;
}
