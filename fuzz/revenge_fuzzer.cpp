// The OpenDocument path behind the filter: any sequence of output calls,
// with any arguments, through dxrevenge's bridge, libodfgen's OdtGenerator
// and dxconv's XML writer.  Every 6 input bytes are one call: byte 0 picks
// the routine, bytes 1 to 5 its arguments.  The character text is hostile
// on purpose: ASCII codes come through raw (controls included), codes above
// 255 as malformed UTF-8.
//
// What must always hold: the flat XML is well-formed as far as a reader
// sees it (tags nest and match, `<` only opens a tag, `&` only an entity),
// it is valid UTF-8, and it carries no control character but the newlines
// between elements.

#include <libodfgen/libodfgen.hxx>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dxconv/odf_xml.h"
#include "fuzz/fuzz_text.h"
#include "dxrevenge/dxrevenge.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "revenge_fuzzer: %s\n", what);
  __builtin_trap();
}
#define CHECK(cond, what) \
  do {                    \
    if (!(cond)) Fail(what); \
  } while (0)

std::string_view HostileText(uint32_t code) {
  static std::string s;
  s.clear();
  if (code < 0x80) {
    s += char(code);
  } else if (code < 0x100) {
    s += char(0xC0 | (code >> 6));
    s += char(0x80 | (code & 0x3F));
  } else if (code < 0x200) {
    s = "\xFF\xC0";  // no UTF-8 at all
  } else {
    s = "\xC2\x85";  // NEL, a C1 control
  }
  return s;
}

void CheckUtf8(const std::string &x) {
  // Newlines only between elements.
  if (const char *fault = TextFault(x, "\n")) Fail(fault);
}

// Tags nest and match; `<` opens a tag, `&` an entity, and `>` ends a tag
// (the writer escapes it elsewhere).
void CheckXml(const std::string &x) {
  std::vector<std::string> open;
  size_t i = x.find("?>");
  CHECK(x.compare(0, 5, "<?xml") == 0 && i != std::string::npos, "no XML declaration");
  for (i += 2; i < x.size(); ++i) {
    if (x[i] == '&') {
      static const char *kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
      bool known = false;
      for (const char *e : kEntities) known = known || x.compare(i, std::strlen(e), e) == 0;
      CHECK(known, "a bare &");
      continue;
    }
    CHECK(x[i] != '>', "a bare >");
    if (x[i] != '<') continue;
    const size_t end = x.find('>', i);
    CHECK(end != std::string::npos, "an unclosed tag");
    std::string tag = x.substr(i + 1, end - i - 1);
    CHECK(tag.find('<') == std::string::npos, "< inside a tag");
    if (tag[0] == '/') {
      CHECK(!open.empty() && open.back() == tag.substr(1), "an end tag that matches nothing");
      open.pop_back();
    } else {
      const bool empty = !tag.empty() && tag.back() == '/';
      const std::string name = tag.substr(0, tag.find_first_of(" /"));
      // Attribute values are quoted, and a quote inside one is escaped.
      size_t quotes = 0;
      for (char c : tag) quotes += c == '"';
      CHECK(quotes % 2 == 0, "an unbalanced quote");
      if (!empty) open.push_back(name);
    }
    i = end;
  }
  CHECK(open.empty(), "elements left open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string xml;
  {
    dxconv::XmlWriter writer([&](std::string_view s) { xml.append(s); });
    OdtGenerator generator;
    generator.addDocumentHandler(&writer, ODF_FLAT_XML);
    librevenge::RVNGPropertyList meta;
    std::string title(reinterpret_cast<const char *>(data), size < 16 ? size : 16);
    meta.insert("dc:title", title.c_str());
    dxrevenge::Bridge bridge(generator, HostileText, meta);
    for (size_t at = 0; at + 6 <= size && !bridge.ended(); at += 6) {
      const uint8_t *p = data + at;
      const uint32_t u = uint32_t(p[1]) | uint32_t(p[2]) << 8;
      const int32_t s16 = int16_t(u);
      const int32_t v = int32_t(uint32_t(p[3]) | uint32_t(p[4]) << 8 | uint32_t(p[5]) << 16) - (1 << 23);
      switch (p[0] % 9) {
        case 0: bridge.Char(u); break;
        case 1: bridge.Special(p[1] % 8); break;
        case 2: bridge.Pitch(u); break;
        case 3: bridge.TabStop(DxTabStop{p[1] % 6, int32_t(p[2]) | int32_t(p[3]) << 8, p[4], v}); break;
        case 4: bridge.Break(p[1] % 4); break;
        case 5: bridge.Section(); break;
        case 6: bridge.Spacing(p[1] % 4, u); break;
        case 7: bridge.Command(p[1] % 24, s16, v, int16_t(uint16_t(p[4] | p[5] << 8))); break;
        case 8: {
          const uint32_t run[3] = {u, p[3], uint32_t(p[4]) | uint32_t(p[5]) << 8};
          bridge.Text(run);
          break;
        }
      }
    }
    if (!bridge.ended()) bridge.Break(SO_BREAK_DOCUMENT);
    writer.Flush();
  }
  CheckUtf8(xml);
  CheckXml(xml);
  return 0;
}
