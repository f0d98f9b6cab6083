// VwStreamRead: walks the body, sends text, hands markup to its interpreters
// and ends paragraphs at |J.  A call ends when the host answers 1 to a
// paragraph break, at 0xFF 0xFF, or at the end of the data.

#include "filter/dx/read_state.h"
#include "filter/interface/so.h"

namespace dx {

void DxRereadRuler(DxStream *s, DxProc *p) {
  if (p->rulerPos == 0) return;
  const DxMark here = DxRemember(s, p);
  DxReturnTo(s, p, DxMark{p->rulerPos, p->rulerRecordLeft});
  DxReadRuler(s, p, kDxRulerRereadChars);
  DxReturnTo(s, p, here);
}

namespace {

constexpr int kNoCode = -2;

// The character after '|', with the '@' NUL filler and a CR LF line end
// skipped.  '|' '@' g and '|' CR g, with g neither NUL nor LF, are no code:
// '@' is sent for the first, the bar and CR are dropped for the second, and
// g is read again as the next body character.
int DxCodeChar(DxStream *s, DxProc *p) {
  int k = DxGetChar(s, p);
  if (k == '@') {
    if (DxGetChar(s, p) == 0) return DxGetChar(s, p);
    DxUngetChar(s, p);
    SoChar(p, '@');
    return kNoCode;
  }
  if (k == '\r') {
    if (DxGetChar(s, p) == '\n') return DxGetChar(s, p);
    DxUngetChar(s, p);
    return kNoCode;
  }
  return k;
}

enum class DxBreak { kContinue, kStop };

DxBreak DxParagraphEnd(DxStream *s, DxProc *p, DxReadState *st) {
  if (st->joinNonHyphen) SoSpecial(p, SO_SPECIAL_MARK);
  if (p->joinFlags & 1) {
    if (p->joinActive) {
      // Joined lines: the line end becomes a space and no paragraph ends.
      SoChar(p, 0x20);
      st->lineText = 0;
      st->joinNonHyphen = 0;
      st->tabCount = 0;
      return DxBreak::kContinue;
    }
    if (st->restorePending) DxRereadRuler(s, p);
    st->restorePending = st->indentSent;
  } else if (st->indentSent) {
    st->restorePending = 1;
  } else if (st->restorePending) {
    DxRereadRuler(s, p);
    st->restorePending = 0;
  }
  if (uint16_t(SoBreak(p, SO_BREAK_PARAGRAPH)) == 1) return DxBreak::kStop;
  if (p->alignment == 3) {
    SoCommand(p, SO_CMD_ALIGNMENT, 1);
    p->alignment = 1;
  }
  st->tabCount = 0;
  st->indentSent = 0;
  st->lineText = 0;
  st->joinNonHyphen = 0;
  return DxBreak::kContinue;
}

// Bytes that the loop sends as they stand while no join bit is set: a space
// or any character from 0x21 to 0xFE other than '{' and '|'.  Control bytes
// (and with them every CR of a DX 3.1 line end) are not among them.
struct DxPlainTable {
  uint8_t plain[256];
};
constexpr DxPlainTable MakePlainTable() {
  DxPlainTable t{};
  for (int c = 0x20; c < 0xFF; ++c) t.plain[c] = c != '{' && c != '|';
  return t;
}
constexpr DxPlainTable kPlain = MakePlainTable();

// Sends a run of plain text straight from the buffer: the same calls and
// the same state as the loop's own text and space cases, without going
// through the reader for each byte.  It stops before anything else, at the
// end of the buffer and, in DX 3.0, at the end of the record.  The stream
// and recordLeft are kept current at every call, so the host may look at
// the position from its character routine.
void DxTextRun(DxStream *s, DxProc *p, DxReadState *st) {
  if (p->joinFlags & 3) return;
  int32_t avail = s->bufLeft;
  const bool framed = p->dxVersion != kDxVersion31;
  if (framed && p->recordLeft < avail) avail = p->recordLeft;
  if (avail <= 0 || !kPlain.plain[*s->next]) return;
  const SoCharFn send = DxSlot<SoCharFn>(p, SO_CHAR_SLOT);
  void *const user1 = p->user1;
  void *const user2 = p->user2;
  bool text = false;
  uint8_t *next = s->next;
  do {
    const uint8_t c = *next;
    if (!kPlain.plain[c]) break;
    s->next = ++next;
    s->bufLeft--;
    if (framed) p->recordLeft--;
    text |= c != ' ';
    send(c, user1, user2);
  } while (--avail > 0);
  if (text) {
    st->lineText = 1;
    st->joinNonHyphen = 0;
  }
}

}  // namespace
}  // namespace dx

extern "C" DX_EXPORT int32_t VwStreamRead(DxStream *s, DxProc *p) {
  using namespace dx;
  DxReadState st{};
  p->joinFlags = 0;
  p->attr2Pending = 0;

  const int32_t start = DxStreamPos(s);
  if (start == DX_BODY_START)
    p->rulerPos = 0;
  else if (start != 0 && p->rulerPos != 0)
    DxRereadRuler(s, p);

  int x = DxGetChar(s, p);
  if (p->attr2On) SoCommand(p, SO_CMD_ATTRIBUTE, SO_ATTR_2, 1);
  if (p->attr4On) SoCommand(p, SO_CMD_ATTRIBUTE, SO_ATTR_4, 1);
  if (p->attr11On) SoCommand(p, SO_CMD_ATTRIBUTE, SO_ATTR_11, 1);
  if (p->attr10On) SoCommand(p, SO_CMD_ATTRIBUTE, SO_ATTR_10, 1);

  // The first character is not tested for the end of the data: -1 there is
  // ignored as a control byte, and the next read ends the document.
  for (;;) {
    if (x == '|') {
      switch (DxCodeChar(s, p)) {
        case 'H':
          DxEscape(s, p, &st);
          break;
        case 'I':
          DxIndentMarker(s, p, &st);
          break;
        case 'L':
          DxLineCode(s, p);
          break;
        case 'J':
          if (DxParagraphEnd(s, p, &st) == DxBreak::kStop) return 0;
          break;
        case 'N': {
          p->rulerPos = DxStreamPos(s);
          p->rulerRecordLeft = p->recordLeft;
          DxRulerExtent extent;
          DxReadRuler(s, p, 0, &extent);
          if (extent.chars > kDxRulerRereadChars || extent.letters > kDxRulerRereadLetters)
            p->rulerPos = 0;
          break;
        }
        default:  // K, M, any other character, no code at all, and -1
          break;
      }
    } else if (x == 0xFF) {
      if (DxGetChar(s, p) == 0xFF) break;
      DxUngetChar(s, p);
    } else if (x == '{') {
      const int y = DxGetChar(s, p);
      if (y == '@') {
        if (DxGetChar(s, p) == 0) {
          DxAttrCode(DxGetChar(s, p) & 0xFF, &st.indentContext, s, p);
        } else {
          DxUngetChar(s, p);
          SoChar(p, '@');
        }
      } else {
        DxAttrCode(y & 0xFF, &st.indentContext, s, p);
      }
    } else if (x < 0x20) {
      // Control bytes, CR and LF inside DX 3.0 records, and -1 are ignored.
    } else if (x == 0x20) {
      if ((p->joinFlags & 3) == 0 || st.lineText) SoChar(p, 0x20);
    } else {
      st.lineText = 1;
      st.joinNonHyphen = (p->joinFlags & 1) && x != '-';
      SoChar(p, uint32_t(x));
    }
    DxTextRun(s, p, &st);
    x = DxGetChar(s, p);
    if (x == kDxEnd) break;
  }
  SoBreak(p, SO_BREAK_DOCUMENT);
  return 0;
}
