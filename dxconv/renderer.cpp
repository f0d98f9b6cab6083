/*
 * Turns a format's name into a Format, and a Format into its file extension or the renderer that
 * writes it. A new format needs a case in both switches, and a row in the name table if it is to
 * be chosen by name.
 */
#include "dxconv/renderer.h"

#include <utility>

namespace dxconv {

bool ParseFormat(std::string_view name, Format *format) {
  // The match is exact, case included: "HTML" finds no row.
  static constexpr std::pair<std::string_view, Format> kNames[] = {
      {"trace", Format::kTrace}, {"text", Format::kText}, {"html", Format::kHtml}, {"rtf", Format::kRtf},
      {"md", Format::kMarkdown}, {"markdown", Format::kMarkdown}, {"json", Format::kJson},
      {"odt", Format::kOdt},     {"fodt", Format::kFodt}};
  for (const auto &[n, f] : kNames) {
    if (n == name) {
      *format = f;
      return true;
    }
  }
  // *format keeps the value it had.
  return false;
}

std::string_view FormatExtension(Format format) {
  switch (format) {
    case Format::kTrace: return ".trace";
    case Format::kText: return ".txt";
    case Format::kHtml: return ".html";
    case Format::kRtf: return ".rtf";
    case Format::kMarkdown: return ".md";
    // Shared with kText, so the extension alone does not tell the two apart.
    case Format::kLayoutText: return ".txt";
    case Format::kJson: return ".json";
    case Format::kOdt: return ".odt";
    case Format::kFodt: return ".fodt";
  }
  return "";
}

std::unique_ptr<Renderer> MakeRenderer(Format format, std::FILE *out, const Charset &charset) {
  switch (format) {
    case Format::kTrace: return MakeTraceRenderer(out);
    case Format::kText: return MakeTextRenderer(out, charset);
    case Format::kHtml: return MakeHtmlRenderer(out, charset);
    case Format::kRtf: return MakeRtfRenderer(out, charset);
    case Format::kMarkdown: return MakeMarkdownRenderer(out, charset);
    case Format::kLayoutText: return MakeLayoutTextRenderer(out, charset);
    case Format::kJson: return MakeJsonRenderer(out, charset);
    case Format::kOdt: return MakeOdtRenderer(out, charset, false);
    case Format::kFodt: return MakeOdtRenderer(out, charset, true);
  }
  // Reached only by a value that is no enumerator; an ODF module that cannot be opened throws from
  // MakeOdtRenderer instead.
  return nullptr;
}

}  // namespace dxconv
