// The XML of one of libodfgen's streams, written as the generator hands it
// over (element by element, all of it at endDocument).
//
// The generator passes text and attribute values raw: escaping them is the
// handler's job, and so is the XML declaration.  A start tag stays open
// until the next event, so that an element with nothing in it is written
// as <x/>.  Each element outside a paragraph, and each paragraph, starts a
// line, so that the XML reads (and compares) line by line.  Bytes go to `sink` in blocks of 64 KiB.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <libodfgen/libodfgen.hxx>

namespace dxconv {

class XmlWriter final : public OdfDocumentHandler {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit XmlWriter(Sink sink) : sink_(std::move(sink)) {}
  ~XmlWriter() override { Flush(); }

  void startDocument() override;
  void endDocument() override;
  void startElement(const char *name, const librevenge::RVNGPropertyList &attributes) override;
  void endElement(const char *name) override;
  void characters(const librevenge::RVNGString &text) override;

  void Flush();

 private:
  void CloseStartTag();
  // `s` escaped for text (quote false) or an attribute value (quote true).
  void Escaped(const char *s, bool quote);
  void Put(std::string_view s) {
    buffer_.append(s);
    if (buffer_.size() >= kBlock) Flush();
  }

  static constexpr size_t kBlock = 64 * 1024;
  Sink sink_;
  std::string buffer_;
  bool startOpen_ = false;
  int mixedDepth_ = 0;  // elements open inside a paragraph, the paragraph included
};

}  // namespace dxconv
