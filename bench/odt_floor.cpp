// odt-floor: what libodfgen itself costs, as a yardstick for `dxconv -t
// fodt`.  It reads a document's text (dxconv -t text output: a paragraph per
// line, tabs as TAB) and feeds OdtGenerator the least a converter of it
// can: per line one paragraph and one span with the properties dxrevenge
// sends, the text between tabs, and the tabs; the flat XML goes through
// dxconv's XmlWriter.  No filter, no bridge: the gap between the two is what
// reading the DX document and the bridge cost.
//
//   odt-floor TEXT -o OUT

#include <libodfgen/libodfgen.hxx>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "dxconv/odf_xml.h"

int main(int argc, char **argv) {
  if (argc != 4 || std::strcmp(argv[2], "-o") != 0) {
    std::fprintf(stderr, "usage: odt-floor TEXT -o OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::FILE *out = std::fopen(argv[3], "wb");
  if (!in || !out) {
    std::fprintf(stderr, "odt-floor: cannot open %s or %s\n", argv[1], argv[3]);
    return 1;
  }
  dxconv::XmlWriter writer([out](std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); });
  OdtGenerator generator;
  generator.addDocumentHandler(&writer, ODF_FLAT_XML);

  librevenge::RVNGPropertyList page, paragraph, span;
  page.insert("fo:page-width", 8.5);
  page.insert("fo:page-height", 11.0);
  page.insert("fo:margin-left", 0.3);
  page.insert("fo:margin-right", 0.3);
  page.insert("fo:margin-top", 1.0);
  page.insert("fo:margin-bottom", 1.0);
  paragraph.insert("fo:text-align", "start");
  paragraph.insert("fo:margin-left", 0.0);
  paragraph.insert("fo:margin-right", 0.0);
  paragraph.insert("fo:text-indent", 0.0);
  paragraph.insert("fo:margin-top", 0.0);
  paragraph.insert("fo:margin-bottom", 0.0);
  paragraph.insert("fo:line-height", 12.0, librevenge::RVNG_POINT);
  span.insert("style:font-name", "Liberation Mono");
  span.insert("fo:font-size", 12.0, librevenge::RVNG_POINT);

  generator.setDocumentMetaData(librevenge::RVNGPropertyList());
  generator.startDocument(librevenge::RVNGPropertyList());
  generator.openPageSpan(page);
  std::string line;
  while (std::getline(in, line)) {
    generator.openParagraph(paragraph);
    generator.openSpan(span);
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      if (tab > from) generator.insertText(librevenge::RVNGString(line.substr(from, tab - from).c_str()));
      generator.insertTab();
    }
    if (line.size() > from) generator.insertText(librevenge::RVNGString(line.substr(from).c_str()));
    generator.closeSpan();
    generator.closeParagraph();
  }
  generator.closePageSpan();
  generator.endDocument();
  writer.Flush();
  return std::fclose(out) == 0 ? 0 : 1;
}
