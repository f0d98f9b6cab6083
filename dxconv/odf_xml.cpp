#include "dxconv/odf_xml.h"

#include <cstring>

namespace dxconv {
namespace {

// Paragraphs and headings hold text, where a newline would be read as a
// space; everywhere else the content is elements alone.
bool MixedContent(const char *name) { return std::strcmp(name, "text:p") == 0 || std::strcmp(name, "text:h") == 0; }

}  // namespace

void XmlWriter::startDocument() { Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"); }

void XmlWriter::endDocument() {
  CloseStartTag();
  Put("\n");
  Flush();
}

void XmlWriter::startElement(const char *name, const librevenge::RVNGPropertyList &attributes) {
  CloseStartTag();
  // A line per element outside paragraphs, a line per paragraph.
  if (mixedDepth_ == 0) Put("\n");
  if (mixedDepth_ > 0 || MixedContent(name)) ++mixedDepth_;
  Put("<");
  Put(name);
  librevenge::RVNGPropertyList::Iter i(attributes);
  for (i.rewind(); i.next();) {
    // librevenge's own keys are the generator's notes, not attributes.
    if (i.child() || !i() || std::strncmp(i.key(), "librevenge:", 11) == 0) continue;
    Put(" ");
    Put(i.key());
    Put("=\"");
    Escaped(i()->getStr().cstr(), true);
    Put("\"");
  }
  startOpen_ = true;
}

void XmlWriter::endElement(const char *name) {
  if (mixedDepth_ > 0) --mixedDepth_;
  if (startOpen_) {
    startOpen_ = false;
    Put("/>");
    return;
  }
  Put("</");
  Put(name);
  Put(">");
}

void XmlWriter::characters(const librevenge::RVNGString &text) {
  CloseStartTag();
  Escaped(text.cstr(), false);
}

void XmlWriter::Flush() {
  if (buffer_.empty()) return;
  sink_(buffer_);
  buffer_.clear();
}

void XmlWriter::CloseStartTag() {
  if (!startOpen_) return;
  startOpen_ = false;
  Put(">");
}

// A control character is no XML character (and a tab or newline would be
// read as a space): each becomes U+FFFD.
void XmlWriter::Escaped(const char *s, bool quote) {
  const char *run = s;
  for (; *s; ++s) {
    const unsigned char c = *s;
    std::string_view with;
    if (c == '&')
      with = "&amp;";
    else if (c == '<')
      with = "&lt;";
    else if (c == '>')
      with = "&gt;";
    else if (quote && c == '"')
      with = "&quot;";
    else if (c < 0x20 || c == 0x7F)
      with = "\xEF\xBF\xBD";
    else
      continue;
    Put(std::string_view(run, size_t(s - run)));
    Put(with);
    run = s + 1;
  }
  Put(std::string_view(run, size_t(s - run)));
}

}  // namespace dxconv
