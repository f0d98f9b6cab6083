/*
 * Turns a flat run of output calls into paragraphs and spans on a librevenge text interface. Calls
 * that carry content add pieces, each stamped with the attributes in force when it came, while
 * calls that carry settings only change members. The two meet at a break: Break runs EndParagraph,
 * which cuts the pieces at page marks and hands each range to SendParagraph, which reads the
 * settings as they then stand. The first content, section or break call opens the document through
 * Start, and the document break closes it. Text goes through AppendClean before it is stored, so
 * the sending code can work on clean UTF-8.
 */
#include "dxrevenge/dxrevenge.h"

#include <utility>

namespace dxrevenge {
namespace {

using librevenge::RVNGPropertyList;
using librevenge::RVNGPropertyListVector;
using librevenge::RVNGString;

// A DX line is 79 columns of 144 twips; a US Letter page (12240 twips wide)
// leaves 432 twips on either side of it.
constexpr double kTwipsPerInch = 1440.0;
constexpr double kSideMargin = 432 / kTwipsPerInch;
constexpr const char *kFont = "Liberation Mono";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Single bits, so that one byte holds a mix of attributes and two runs can be compared with one
// ==.
enum : uint8_t { kBold = 1, kUnderline = 2, kSuperscript = 4, kSubscript = 8 };

// An attribute number without a bit here gives 0, which makes both the set and the clear in
// Command leave attributes_ as it was.
uint8_t AttributeBit(int32_t attribute) {
  switch (attribute) {
    case SO_ATTR_2: return kBold;
    case SO_ATTR_4: return kUnderline;
    case SO_ATTR_10: return kSuperscript;
    case SO_ATTR_11: return kSubscript;
    default: return 0;
  }
}

double Inches(int32_t twips) { return twips / kTwipsPerInch; }

// A character XML may carry and a reader shows: no C0 or C1 control, no
// DEL, no non-character U+FFFE or U+FFFF.
bool Printable(char32_t c) {
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF &&
         !(c >= 0xD800 && c <= 0xDFFF);
}

// Appends `utf8` to `out`, each malformed sequence or unprintable
// character as U+FFFD.
void AppendClean(std::string_view utf8, std::string *out) {
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char b = utf8[i];
    if (b >= 0x20 && b < 0x7F) {
      *out += char(b);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    // The length is checked before the loop reads ahead, so a sequence cut off by the end of the
    // view is malformed and not read past.
    bool ok = n != 0 && i + n <= utf8.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char t = utf8[i + k];
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    // An overlong form is malformed too.
    if (ok && ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000))) ok = false;
    // Four bytes can encode values above U+10FFFF and three can encode surrogates; Printable turns
    // both away, along with controls.
    if (ok && Printable(c))
      out->append(utf8.substr(i, n));
    else
      out->append(kReplacement);
    // A malformed sequence gives up only its first byte, and the next is tried as a new start: E2
    // 82 41 becomes U+FFFD, U+FFFD, "A". A well-formed but unprintable character is skipped whole,
    // so C2 85 gives one U+FFFD.
    i += ok ? n : 1;
  }
}

}  // namespace

std::string Printable(std::string_view utf8) {
  std::string s;
  AppendClean(utf8, &s);
  return s;
}

namespace {

// user1 must be the Bridge pointer itself, since the cast from void * checks nothing.
void Trampoline(void *user1, auto &&fn) { fn(*static_cast<Bridge *>(user1)); }

void OnChar(uint32_t ch, void *u1, void *) { Trampoline(u1, [&](Bridge &b) { b.Char(ch); }); }
void OnSpecial(int32_t code, void *u1, void *) { Trampoline(u1, [&](Bridge &b) { b.Special(code); }); }
void OnPitch(uint32_t value, void *u1, void *) { Trampoline(u1, [&](Bridge &b) { b.Pitch(value); }); }
void OnTabStop(const DxTabStop *t, void *u1, void *) { Trampoline(u1, [&](Bridge &b) { b.TabStop(*t); }); }
int32_t OnBreak(int32_t type, int32_t, void *u1, void *) {
  Trampoline(u1, [&](Bridge &b) { b.Break(type); });
  return 0;
}
void OnSection(int32_t, int32_t, int32_t, void *u1, void *) { Trampoline(u1, [](Bridge &b) { b.Section(); }); }
void OnSpacing(int32_t kind, uint32_t twips, int32_t, int32_t, void *u1, void *) {
  Trampoline(u1, [&](Bridge &b) { b.Spacing(kind, twips); });
}
void OnCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *u1, void *) {
  Trampoline(u1, [&](Bridge &br) { br.Command(command, a, b, c); });
}

}  // namespace

Bridge::Bridge(librevenge::RVNGTextInterface &out, CharText text, RVNGPropertyList meta)
    : out_(out), text_(std::move(text)), meta_(std::move(meta)) {}

// The cast to DxRoutine drops the signature, so the caller has to go by the ID and call each
// routine with the arguments that belong to it.
DxRoutine Bridge::RoutineFor(uint16_t id) {
  switch (id) {
    case SO_CHAR_ID: return reinterpret_cast<DxRoutine>(OnChar);
    case SO_SPECIAL_ID: return reinterpret_cast<DxRoutine>(OnSpecial);
    case SO_PITCH_ID: return reinterpret_cast<DxRoutine>(OnPitch);
    case SO_TABSTOP_ID: return reinterpret_cast<DxRoutine>(OnTabStop);
    case SO_BREAK_ID: return reinterpret_cast<DxRoutine>(OnBreak);
    case SO_SECTION_ID: return reinterpret_cast<DxRoutine>(OnSection);
    case SO_SPACING_ID: return reinterpret_cast<DxRoutine>(OnSpacing);
    case SO_COMMAND_ID: return reinterpret_cast<DxRoutine>(OnCommand);
    default: return nullptr;
  }
}

// May be called any number of times; only the first sends something. Metadata goes out before
// startDocument, and the page span opens after it, so that paragraphs have a page to stand in.
void Bridge::Start() {
  if (started_) return;
  started_ = true;
  RVNGPropertyList meta;
  librevenge::RVNGPropertyList::Iter i(meta_);
  // Entries that hold a nested list have no single string value and are left out.
  for (i.rewind(); i.next();)
    if (!i.child()) meta.insert(i.key(), Printable(i()->getStr().cstr()).c_str());
  out_.setDocumentMetaData(meta);
  out_.startDocument(RVNGPropertyList());
  RVNGPropertyList page;
  // Numbers inserted without a unit are inches in librevenge.
  page.insert("fo:page-width", 8.5);
  page.insert("fo:page-height", 11.0);
  page.insert("fo:margin-left", kSideMargin);
  page.insert("fo:margin-right", kSideMargin);
  page.insert("fo:margin-top", 1.0);
  page.insert("fo:margin-bottom", 1.0);
  out_.openPageSpan(page);
}

void Bridge::Section() { Start(); }

// Extends the last piece when it is text with the same attributes, and otherwise starts a new one.
// A code with empty text can leave an empty piece, which SendParagraph allows for when it looks at
// the next run.
void Bridge::AddText(std::string_view utf8) {
  if (pieces_.empty() || pieces_.back().kind != PieceKind::kText || pieces_.back().attributes != attributes_)
    pieces_.push_back({PieceKind::kText, attributes_, {}});
  AppendClean(utf8, &pieces_.back().text);
}

void Bridge::Char(uint32_t code) {
  Start();
  AddText(text_(code));
}

void Bridge::Text(std::span<const uint32_t> codes) {
  // An empty span returns before Start, so it does not open the document.
  if (codes.empty()) return;
  Start();
  for (uint32_t code : codes) AddText(text_(code));
}

void Bridge::Special(int32_t code) {
  Start();
  switch (code) {
    case SO_SPECIAL_TAB: pieces_.push_back({PieceKind::kTab, attributes_, {}}); break;
    case SO_SPECIAL_LINE_MARK: pieces_.push_back({PieceKind::kLine, attributes_, {}}); break;
    case SO_SPECIAL_PAGE: pieces_.push_back({PieceKind::kPage, attributes_, {}}); break;
    default: break;  // a mark with no visible form
  }
}

// Zero keeps the former pitch. Pieces do not record the pitch: SpanProperties reads it when the
// paragraph is sent.
void Bridge::Pitch(uint32_t value) {
  if (value > 0) pitch_ = value;
}

void Bridge::TabStop(const DxTabStop &stop) {
  // Stops count only between SO_CMD_TABS_BEGIN and SO_CMD_TABS_END.
  if (collecting_) pendingStops_.push_back({stop.type, stop.alignChar, stop.fillChar, stop.position});
}

void Bridge::Spacing(int32_t kind, uint32_t twips) {
  if (kind == 3 && twips > 0) spacing_ = twips;
}

void Bridge::Command(int32_t command, int32_t a, int32_t b, int32_t c) {
  switch (command) {
    case SO_CMD_ATTRIBUTE:
      if (b)
        attributes_ |= AttributeBit(a);
      else
        attributes_ &= uint8_t(~AttributeBit(a));
      break;
    case SO_CMD_ALIGNMENT: alignment_ = a; break;
    case SO_CMD_INDENTS:
      left_ = a;
      right_ = b;
      first_ = c;
      break;
    case SO_CMD_TABS_BEGIN:
      collecting_ = true;
      pendingStops_.clear();
      break;
    case SO_CMD_TABS_END:
      // The finished list replaces the old one in one step, so a break in the middle of a list
      // still uses the former stops. A list with no stops clears them, and an end without a begin
      // changes nothing.
      if (collecting_) stops_ = pendingStops_;
      collecting_ = false;
      break;
    default: break;
  }
}

void Bridge::Break(int32_t type) {
  // The closing calls must go out once only, so breaks after the document break are ignored.
  if (ended_) return;
  Start();
  if (type == SO_BREAK_PARAGRAPH) {
    EndParagraph();
  } else if (type == SO_BREAK_DOCUMENT) {
    // A page break with nothing after it starts no page.
    if (!pieces_.empty()) EndParagraph();
    out_.closePageSpan();
    out_.endDocument();
    ended_ = true;
  }
}

// The paragraph's parts between its page breaks each become a paragraph; a
// page break goes on the next paragraph sent.  Two page breaks with nothing
// between them leave an empty page, so the empty paragraph between them is
// sent.
void Bridge::EndParagraph() {
  // Starts from the page break left over by an earlier paragraph, if one is still waiting.
  bool page = pageBefore_;
  bool anyPage = false;
  size_t begin = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].kind != PieceKind::kPage) continue;
    // For "ab", page, "cd" this sends "ab" at the page mark, and the code after the loop sends
    // "cd" with the break before it. For two page marks in a row the second sends an empty range.
    if (i > begin || page) SendParagraph(begin, i, page);
    page = true;
    anyPage = true;
    begin = i + 1;
  }
  // With no pieces at all, anyPage is false and an empty paragraph is sent, which keeps blank
  // lines. Pieces that end in a page mark send nothing here and leave the break waiting.
  if (begin < pieces_.size() || !anyPage) {
    SendParagraph(begin, pieces_.size(), page);
    page = false;
  }
  pageBefore_ = page;
  pieces_.clear();
}

RVNGPropertyList Bridge::ParagraphProperties(bool pageBefore) const {
  RVNGPropertyList p;
  p.insert("fo:text-align", alignment_ == 3 ? "center" : alignment_ == 4 ? "justify" : "start");
  p.insert("fo:margin-left", Inches(left_));
  p.insert("fo:margin-right", Inches(right_));
  // first_ is measured from the same edge as left_, but fo:text-indent is relative to the left
  // margin. With left_ 720 and first_ 0 the result is -0.5 inch, a hanging indent.
  p.insert("fo:text-indent", Inches(first_ - left_));
  p.insert("fo:margin-top", 0.0);
  p.insert("fo:margin-bottom", 0.0);
  // Twenty twips make a point, so a spacing of 240 gives 12 points.
  if (spacing_ > 0) p.insert("fo:line-height", spacing_ / 20.0, librevenge::RVNG_POINT);
  if (pageBefore) p.insert("fo:break-before", "page");
  if (!stops_.empty()) {
    RVNGPropertyListVector stops;
    for (const Stop &s : stops_) {
      RVNGPropertyList t;
      // Stop positions are measured from the paragraph's left indent.
      t.insert("style:position", Inches(s.position - left_));
      if (s.type == 2) {
        t.insert("style:type", "right");
      } else if (s.type == 4) {
        t.insert("style:type", "char");
        std::string ch;
        // A stop with no align character, or one whose text is empty, falls back to a full stop
        // below.
        if (s.alignChar > 0) AppendClean(text_(uint32_t(s.alignChar)), &ch);
        t.insert("style:char", ch.empty() ? "." : ch.c_str());
      } else {
        t.insert("style:type", "left");
      }
      if (s.fillChar == '.') {
        t.insert("style:leader-style", "dotted");
      } else if (s.fillChar > ' ') {
        std::string fill;
        AppendClean(text_(uint32_t(s.fillChar)), &fill);
        t.insert("style:leader-style", "solid");
        t.insert("style:leader-text", fill.c_str());
      }
      stops.append(t);
    }
    p.insert("style:tab-stops", stops);
  }
  return p;
}

RVNGPropertyList Bridge::SpanProperties(uint8_t attributes) const {
  RVNGPropertyList s;
  s.insert("style:font-name", kFont);
  // The starting pitch of 24 gives 12 points.
  s.insert("fo:font-size", pitch_ / 2.0, librevenge::RVNG_POINT);
  if (attributes & kBold) s.insert("fo:font-weight", "bold");
  if (attributes & kUnderline) {
    s.insert("style:text-underline-type", "single");
    s.insert("style:text-underline-style", "solid");
    s.insert("style:text-underline-width", "auto");
    s.insert("style:text-underline-color", "font-color");
  }
  // Both bits can be set at once, but the property takes one value, so superscript wins.
  if (attributes & kSuperscript)
    s.insert("style:text-position", "super 58%");
  else if (attributes & kSubscript)
    s.insert("style:text-position", "sub 58%");
  return s;
}

// One paragraph of the pieces [begin, end).  A space is written as text only
// between two other characters: XML readers collapse a run of spaces into
// one and drop the spaces that start or end a paragraph, so every other
// space goes as insertSpace.
void Bridge::SendParagraph(size_t begin, size_t end, bool pageBefore) {
  out_.openParagraph(ParagraphProperties(pageBefore));
  bool open = false;
  uint8_t spanAttributes = 0;
  // Closes and reopens the span only when the attributes change. An empty range does not reach it,
  // so an empty paragraph has no span.
  const auto span = [&](uint8_t attributes) {
    if (open && spanAttributes == attributes) return;
    if (open) out_.closeSpan();
    out_.openSpan(SpanProperties(attributes));
    open = true;
    spanAttributes = attributes;
  };
  bool afterChar = false;  // the last thing sent is a character other than a space
  for (size_t i = begin; i < end; ++i) {
    const Piece &piece = pieces_[i];
    span(piece.attributes);
    switch (piece.kind) {
      case PieceKind::kTab:
        out_.insertTab();
        afterChar = false;
        break;
      case PieceKind::kLine:
        out_.insertLineBreak();
        afterChar = false;
        break;
      case PieceKind::kText: {
        const std::string &t = piece.text;
        // What follows the run: the next run's first character, if a run
        // follows directly (spans do not part a space from its neighbours).
        const char after = i + 1 < end && pieces_[i + 1].kind == PieceKind::kText &&
                               !pieces_[i + 1].text.empty()
                           ? pieces_[i + 1].text[0]
                           : ' ';
        size_t from = 0;
        // Scanning by bytes works because no byte of a multi-byte UTF-8 character equals a space.
        for (size_t k = 0; k < t.size(); ++k) {
          if (t[k] != ' ') {
            afterChar = true;
            continue;
          }
          // "a b" stays one text. In "a  b" the first space is followed by another and the second
          // does not follow a character, so the calls are "a", insertSpace, insertSpace, "b".
          if (afterChar && (k + 1 < t.size() ? t[k + 1] : after) != ' ') {
            afterChar = false;
            continue;
          }
          // Passing c_str() loses nothing, as AppendClean has already replaced any NUL.
          if (k > from) out_.insertText(RVNGString(t.substr(from, k - from).c_str()));
          out_.insertSpace();
          from = k + 1;
          afterChar = false;
        }
        if (t.size() > from) out_.insertText(RVNGString(t.substr(from).c_str()));
        break;
      }
      // EndParagraph cuts at the page marks, so none lies inside a range.
      case PieceKind::kPage: break;
    }
  }
  if (open) out_.closeSpan();
  out_.closeParagraph();
}

}  // namespace dxrevenge
