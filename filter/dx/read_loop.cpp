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

// What a byte is to a run of text.
enum DxRunClass : uint8_t {
  kRunStop,     // '{', '|' and 0xFF: markup the loop reads itself
  kRunSend,     // a space or a character from 0x21 to 0xFE: sent as it stands
  kRunIgnore,   // a control byte: ignored, as the loop ignores it
  kRunLineEnd,  // CR: a line end in DX 3.1, a control byte in DX 3.0
};
struct DxRunTable {
  uint8_t cls[256];
};
constexpr DxRunTable MakeRunTable(bool framed) {
  DxRunTable t{};
  for (int c = 0; c < 0x20; ++c) t.cls[c] = kRunIgnore;
  if (!framed) t.cls['\r'] = kRunLineEnd;
  for (int c = 0x20; c < 0xFF; ++c) t.cls[c] = c == '{' || c == '|' ? kRunStop : kRunSend;
  t.cls[0xFF] = kRunStop;
  return t;
}
constexpr DxRunTable kRun = MakeRunTable(false);
constexpr DxRunTable kRun30 = MakeRunTable(true);

// Sends bytes from `next` up to `end` and returns where it stopped: before a
// byte of markup, before a line end it cannot see whole, or at `end`.  With
// kUntilVisible it returns just after the first visible character it sent,
// so that the caller sets the line state once; with kDropSpaces (joined text
// before the first visible character of a line) it sends no space.  A DX 3.1
// line end (CR and its companion byte) is skipped when the companion is not
// a CR and the byte after it lies before `end` and can be sent or ignored as
// it stands: the reader returns that byte unexamined, and such a byte means
// the same unexamined as examined.  So inside a run every CR is a line end,
// the byte after it is its companion, and the last byte consumed is never a
// companion.  Out of line, so that the cursor, the end, the routine and the
// host words have registers of their own.
template <bool kFramed, bool kUntilVisible, bool kDropSpaces>
__attribute__((noinline)) const uint8_t *DxRun(const uint8_t *next, const uint8_t *const end,
                                               const SoCharFn send, void *const user1,
                                               void *const user2) {
  if constexpr (kFramed && !kUntilVisible) {
    // DX 3.0: no line ends, so a byte is sent, ignored or the end of the run.
    do {
      // One cursor: left to itself, GCC keeps a second one, a step ahead,
      // and has no register left for the table.
      asm("" : "+r"(next));
      const uint8_t c = *next;
      const uint8_t cls = kRun30.cls[c];
      if (cls != kRunSend) {
        if (cls != kRunIgnore) break;
        ++next;
        continue;
      }
      ++next;
      send(c, user1, user2);
    } while (next != end);
    return next;
  }
  do {
    const uint8_t c = *next;
    const uint8_t cls = (kFramed ? kRun30 : kRun).cls[c];
    if (cls == kRunSend) {
      ++next;
      if (kDropSpaces && c == ' ') continue;
      send(c, user1, user2);
      if (kUntilVisible && c != ' ') return next;
      continue;
    }
    if (cls == kRunIgnore) {
      ++next;
      continue;
    }
    if (kFramed || cls != kRunLineEnd || end - next < 3 || next[1] == '\r') break;
    const uint8_t after = kRun.cls[next[2]];
    if (after != kRunSend && after != kRunIgnore) break;
    next += 2;
  } while (next != end);
  return next;
}

// The last visible character of the bytes a run consumed, or -1: found from
// the end, passing over spaces, control bytes and, in DX 3.1, the companion
// byte after each CR.
template <bool kFramed>
int DxLastVisible(const uint8_t *const start, const uint8_t *q) {
  while (q != start) {
    --q;
    if (!kFramed && q != start && q[-1] == '\r') continue;
    if (*q != ' ' && kRun.cls[*q] == kRunSend) return *q;
  }
  return -1;
}

// Sends a run of text straight from the buffer: the same calls and the same
// state as the loop's own text, space and control-byte cases, joined text
// included, without going through the reader for each byte.  It stops
// before anything else and at the end of the buffer; in DX 3.0 it goes on
// into the next record when the record's length lies in the buffer with a
// data byte after it, and leaves odd lengths (0, or the top bit set) to the
// reader.  The cursor, the count and recordLeft stay in registers while the
// run lasts and are written back once at its end: the position is current
// wherever the filter or the host reads it, between calls of VwStreamRead,
// but not inside the character routine.
template <bool kFramed>
void DxTextRunOf(DxStream *s, DxProc *p, DxReadState *st) {
  int32_t avail = s->bufLeft;
  int32_t recordLeft = kFramed ? p->recordLeft : 0;
  if (kFramed && recordLeft < avail) avail = recordLeft;
  if (avail <= 0) return;
  const uint8_t *const start = s->next;
  const int32_t bufLeft = s->bufLeft;
  if (kRun.cls[*start] == kRunStop) return;
  const uint8_t *const bufEnd = start + s->bufLeft;
  const SoCharFn send = DxSlot<SoCharFn>(p, SO_CHAR_SLOT);
  const uint16_t join = p->joinFlags;
  const uint8_t *next = start;
  const uint8_t *from = start;  // where the bytes of this record begin
  const uint8_t *end = start + avail;
  bool lineText = st->lineText != 0;
  int last = -1;
  for (;;) {
    // Before the first visible character of a line, joined text drops its
    // spaces; after it, every space is sent, as outside joined text.
    if (!lineText) {
      next = (join & 3) != 0 ? DxRun<kFramed, true, true>(next, end, send, p->user1, p->user2)
                             : DxRun<kFramed, true, false>(next, end, send, p->user1, p->user2);
      lineText = next != from && next[-1] != ' ' && kRun.cls[next[-1]] == kRunSend;
    }
    if (lineText && next != end)
      next = DxRun<kFramed, false, false>(next, end, send, p->user1, p->user2);
    const int seen = DxLastVisible<kFramed>(from, next);
    if (seen >= 0) last = seen;
    if (!kFramed) break;
    recordLeft -= int32_t(next - from);
    from = next;
    if (next != end || recordLeft != 0 || bufEnd - next < 3) break;
    const int16_t length = int16_t(uint16_t(next[0] | next[1] << 8));
    if (length <= 0) break;
    next += 2;
    from = next;
    recordLeft = length;
    const int32_t room = int32_t(bufEnd - next);
    end = next + (length < room ? length : room);
    if (kRun.cls[*next] == kRunStop) break;
  }
  if (last >= 0) {
    st->lineText = 1;
    st->joinNonHyphen = (join & 1) != 0 && last != '-';
  }
  // A character routine that moved the stream (VwStreamSeek) left the
  // cursor and the count of its own: they stand, where the run's would
  // count past the buffer.
  if (s->next != start || s->bufLeft != bufLeft) return;
  s->bufLeft -= int32_t(next - start);
  s->next = const_cast<uint8_t *>(next);
  if (kFramed) p->recordLeft = int16_t(recordLeft);
}

void DxTextRun(DxStream *s, DxProc *p, DxReadState *st) {
  if (p->dxVersion == kDxVersion31)
    DxTextRunOf<false>(s, p, st);
  else
    DxTextRunOf<true>(s, p, st);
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
