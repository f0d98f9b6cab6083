// --to odt and --to fodt: OpenDocument Text, through librevenge.
//
// The calls go through dxrevenge's bridge to libodfgen's OdtGenerator, and
// the generator's XML streams to XmlWriter.  The generator keeps the whole
// document and hands out its XML only at endDocument: the flat form (one
// office:document) is then written to the stream as it comes, and the
// package's five streams are gathered and zipped (odf_package.h).  Built
// into libdxconv-odf.so, which MakeOdtRenderer loads (odf_module.h).

#include <libodfgen/libodfgen.hxx>

#include <array>
#include <memory>
#include <string>

#include "dxconv/charset.h"
#include "dxconv/odf_module.h"
#include "dxconv/odf_package.h"
#include "dxconv/odf_xml.h"
#include "dxconv/renderer.h"
#include "dxrevenge/dxrevenge.h"

namespace dxconv {
namespace {

constexpr std::string_view kMediaType = "application/vnd.oasis.opendocument.text";

struct PackageStream {
  OdfStreamType type;
  const char *name;
};
// The order of the package after its mimetype.
constexpr std::array<PackageStream, 5> kStreams = {{
    {ODF_CONTENT_XML, "content.xml"},
    {ODF_STYLES_XML, "styles.xml"},
    {ODF_META_XML, "meta.xml"},
    {ODF_SETTINGS_XML, "settings.xml"},
    {ODF_MANIFEST_XML, "META-INF/manifest.xml"},
}};

class OdtRenderer final : public Renderer {
 public:
  OdtRenderer(std::FILE *out, const Charset &charset, bool flat) : out_(out), charset_(charset), flat_(flat) {
    if (flat_) {
      writers_.push_back(std::make_unique<XmlWriter>(
          [out](std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }));
      generator_.addDocumentHandler(writers_.back().get(), ODF_FLAT_XML);
      return;
    }
    for (size_t i = 0; i < kStreams.size(); ++i) {
      writers_.push_back(std::make_unique<XmlWriter>([this, i](std::string_view s) { xml_[i].append(s); }));
      generator_.addDocumentHandler(writers_.back().get(), kStreams[i].type);
    }
  }

  void Begin(const DocumentInfo &info) override {
    librevenge::RVNGPropertyList meta;
    meta.insert("dc:title", info.title.c_str());
    bridge_ = std::make_unique<dxrevenge::Bridge>(
        generator_, [this](uint32_t code) { return charset_.Utf8(code); }, meta);
  }

  void Put(const Call &call) override {
    dxrevenge::Bridge &b = Bridge();
    switch (call.kind) {
      case CallKind::kChar: b.Char(uint32_t(call.a)); break;
      case CallKind::kSpecial: b.Special(call.a); break;
      case CallKind::kPitch: b.Pitch(uint32_t(call.a)); break;
      case CallKind::kTabStop: {
        const DxTabStop stop{call.a, call.b, call.c, call.d};
        b.TabStop(stop);
        break;
      }
      case CallKind::kBreak: b.Break(call.a); break;
      case CallKind::kSection: b.Section(); break;
      case CallKind::kSpacing: b.Spacing(call.a, uint32_t(call.b)); break;
      case CallKind::kCommand: b.Command(call.a, call.b, call.c, call.d); break;
    }
  }

  void PutText(std::span<const uint32_t> codes) override { Bridge().Text(codes); }

  void End() override {
    dxrevenge::Bridge &b = Bridge();
    if (!b.ended()) b.Break(SO_BREAK_DOCUMENT);
    for (auto &w : writers_) w->Flush();
    if (flat_) return;
    std::array<PackageEntry, kStreams.size()> entries;
    for (size_t i = 0; i < kStreams.size(); ++i) entries[i] = {kStreams[i].name, xml_[i]};
    WritePackage(out_, kMediaType, entries);
  }

 private:
  // A session always begins a document; a renderer driven by hand may not.
  dxrevenge::Bridge &Bridge() {
    if (!bridge_) Begin({});
    return *bridge_;
  }

  std::FILE *out_;
  const Charset &charset_;
  const bool flat_;
  std::array<std::string, kStreams.size()> xml_;  // outlives the writers, which flush into it
  std::vector<std::unique_ptr<XmlWriter>> writers_;
  OdtGenerator generator_;
  std::unique_ptr<dxrevenge::Bridge> bridge_;
};

}  // namespace

Renderer *NewOdtRenderer(std::FILE *out, const Charset &charset, bool flat) {
  return new OdtRenderer(out, charset, flat);
}

}  // namespace dxconv
