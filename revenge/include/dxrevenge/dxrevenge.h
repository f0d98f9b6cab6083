// dxrevenge: the filter's eight output calls as librevenge text calls.
//
// A host that renders through librevenge (libodfgen's OdtGenerator, or any
// other RVNGTextInterface) gives the bridge its interface and a way to turn
// character codes into UTF-8, and passes it every output call of one
// document, in order; or registers the bridge's own routines on the record
// (RoutineFor), with the bridge as user1.  The bridge starts the document at
// the first call and ends it at SoBreak(2, 0).
//
// What it sends:
// - one page span: US Letter, the 79 columns of a DX line (11376 twips)
//   between 0.3-inch side margins, 1-inch top and bottom margins;
// - one paragraph per SoBreak(1, 0), opened when the break arrives, since a
//   paragraph's settings are those in force at its break: fo:text-align,
//   fo:margin-left, fo:margin-right, fo:text-indent, fo:line-height (exact,
//   the spacing's twips as points) and style:tab-stops (left, right, and
//   char stops on the stop's character, measured from the left indent);
// - one span per run of characters with the same attributes, in Liberation
//   Mono (a fixed-pitch font, metrically Courier New) at the pitch value
//   taken as half-points (10 pitch is 12 point), bold, underlined, raised or
//   lowered as the attributes say;
// - insertTab, insertLineBreak, and insertSpace for every space that a
//   reader of the XML would otherwise collapse or drop;
// - a page break as fo:break-before="page" on the paragraph after it: a
//   paragraph holding page breaks between its words is split there, and a
//   paragraph holding nothing but page breaks sends nothing of its own.
// No control character reaches the interface: a code whose text holds one
// (C0, DEL or C1), or a non-character, sends U+FFFD in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <librevenge/librevenge.h>

#include "dxfilter/dxfilter.h"

namespace dxrevenge {

// The UTF-8 text of a character code the filter sends (codes above 127 go
// through the host's character-set table).  The view must stay valid until
// the next call.
using CharText = std::function<std::string_view(uint32_t code)>;

// `utf8` as the bridge sends text: each malformed sequence, control
// character (C0, DEL, C1) or non-character becomes U+FFFD.
std::string Printable(std::string_view utf8);

class Bridge {
 public:
  // `out` and `text` outlive the bridge.  `meta` (dc:title and the like)
  // goes to setDocumentMetaData before the document starts, its text made
  // Printable.
  Bridge(librevenge::RVNGTextInterface &out, CharText text,
         librevenge::RVNGPropertyList meta = librevenge::RVNGPropertyList());
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // The eight output calls, with their leading arguments.
  void Char(uint32_t code);
  void Text(std::span<const uint32_t> codes);  // Char for each, in one go
  void Special(int32_t code);
  void Pitch(uint32_t value);
  void TabStop(const DxTabStop &stop);
  void Break(int32_t type);
  void Section();
  void Spacing(int32_t kind, uint32_t twips);
  void Command(int32_t command, int32_t a, int32_t b, int32_t c);

  // endDocument has been sent.
  bool ended() const { return ended_; }

  // The bridge's output routine for a routine ID (SO_CHAR_ID and so on), for
  // VwSetSoRtn, with the bridge as user1; null for an ID it does not take.
  // Its SoBreak answers 0: a host that stops the filter registers a SoBreak
  // of its own and calls Break from it.
  static DxRoutine RoutineFor(uint16_t id);

 private:
  enum class PieceKind : uint8_t { kText, kTab, kLine, kPage };
  struct Piece {
    PieceKind kind;
    uint8_t attributes;
    std::string text;  // UTF-8, for kText
  };
  struct Stop {
    int32_t type, alignChar, fillChar, position;
  };

  void Start();
  void AddText(std::string_view utf8);
  void EndParagraph();
  void SendParagraph(size_t begin, size_t end, bool pageBefore);
  librevenge::RVNGPropertyList ParagraphProperties(bool pageBefore) const;
  librevenge::RVNGPropertyList SpanProperties(uint8_t attributes) const;

  librevenge::RVNGTextInterface &out_;
  CharText text_;
  librevenge::RVNGPropertyList meta_;
  bool started_ = false;
  bool ended_ = false;

  // What is in force.
  int32_t alignment_ = 0;
  uint32_t spacing_ = 0;  // twips; 0 until a ruler or directive sets it
  int32_t left_ = 0, right_ = 0, first_ = 0;
  std::vector<Stop> stops_;
  std::vector<Stop> pendingStops_;  // the list being sent, in force at its end
  bool collecting_ = false;
  uint32_t pitch_ = 24;
  uint8_t attributes_ = 0;

  // The paragraph held until its break.
  std::vector<Piece> pieces_;
  bool pageBefore_ = false;  // a page break waits for the next paragraph
};

}  // namespace dxrevenge
