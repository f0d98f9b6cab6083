// Rulers: the tab stops, indents, alignment and line spacing after |N.

#include "filter/dx/read_state.h"
#include "filter/interface/so.h"

namespace dx {
namespace {

constexpr int kMaxStops = 99;

struct DxRulerStop {
  int32_t type;
  int32_t position;
};

}  // namespace

// All arithmetic wraps at 32 bits: a ruler is outside input, and its numbers
// may be of any length.  A ruler is read again at every resume, so its loop
// keeps the cursor, the number and the stop list's end in registers and
// takes a digit in a few instructions.
template <bool kFramed>
int DxReadRulerOf(DxStream *s, DxProc *p, int32_t charLimit, DxRulerExtent *extent) {
  p->firstIndent = 0;
  int32_t letters = 0;
  uint32_t n = 0;
  DxRulerStop stops[kMaxStops];
  bool indentsChanged = false;
  bool hanging = false;

  DxRulerStop *top = stops;
  DxRulerStop *const full = stops + kMaxStops;
  auto addStop = [&top, full](int32_t type, int32_t at) {
    if (top != full) *top++ = DxRulerStop{type, at};
  };

  // The cursor stays in registers; it is written back before every call.
  const int32_t limit = charLimit != 0 ? charLimit : INT32_MAX;
  DxLocalReader<kFramed> r(s, p, limit);
  for (;;) {
    int x;
    // Below stop, not up to it: the NUL after an '@' may be taken past it.
    if (r.next < r.stop) {
      x = *r.next;
      // Digits, 0x30 to 0x3F, are most of a ruler, and tab stops of type 1
      // the most common letter.
      if (uint32_t(x - 0x30) < 16) {
        ++r.next;
        n = n * 16 + uint32_t(x - 0x30);
        continue;
      }
      if (x == 'C') {
        ++r.next;
        addStop(1, int16_t(uint16_t(n)) * kDxColumnTwips);
        ++letters;
        n = 0;
        continue;
      }
      if (!kFramed && x == '\r')
        x = r.Take();
      else
        ++r.next;
    } else {
      if (r.Chars() >= limit) break;
      x = r.Take();
    }
    if (uint32_t(x - 0x30) < 16) {
      n = n * 16 + uint32_t(x - 0x30);
      continue;
    }
    if (x == 'O' || x == kDxEnd) break;
    // Measures take N's low 16 bits as a signed value.
    const int32_t columns = int16_t(uint16_t(n));
    const int32_t at = columns * kDxColumnTwips;
    switch (x) {
      case 'A': addStop(4, at); break;
      case 'B': addStop(2, at); break;
      case 'C': addStop(1, at); break;
      case 'D':
        p->leftIndent = at;
        r.Sync();
        SoSpacing(p, 240);
        indentsChanged = true;
        break;
      case 'E':
        p->rightMargin = at;
        if (p->alignment != 1) {
          r.Sync();
          SoCommand(p, SO_CMD_ALIGNMENT, 1);
          p->alignment = 1;
        }
        indentsChanged = true;
        break;
      case 'F':
        p->leftIndent = at;
        r.Sync();
        SoSpacing(p, 480);
        indentsChanged = true;
        break;
      case 'G':
        p->rightMargin = at;
        if (p->alignment != 4) {
          r.Sync();
          SoCommand(p, SO_CMD_ALIGNMENT, 4);
          p->alignment = 4;
        }
        indentsChanged = true;
        break;
      case 'H':
        hanging = true;
        p->firstIndent = p->leftIndent;
        p->leftIndent = at;
        addStop(1, at);
        break;
      case 'I':
        p->firstIndent = at;
        indentsChanged = true;
        break;
      case 'J':
        // Centred text: the margin counts double columns.
        p->rightMargin = columns * 2 * kDxColumnTwips;
        r.Sync();
        SoCommand(p, SO_CMD_ALIGNMENT, 3);
        p->alignment = 3;
        break;
      case 'K':
        p->leftIndent = at;
        r.Sync();
        SoSpacing(p, 360);
        indentsChanged = true;
        break;
      case 'L':
        break;
      case 'M':
        p->leftIndent = at;
        r.Sync();
        SoSpacing(p, 120);
        indentsChanged = true;
        break;
      case '@': {
        // '@' NUL is a filler and keeps N, and its NUL counts as a character
        // read past the limit; '@' before anything else drops the stops
        // collected so far, and that character is read again.
        const int32_t chars = r.Chars();
        if (r.Get() == 0) continue;
        r.Sync();
        DxUngetChar(s, p);
        r.Load(chars);
        top = stops;
        break;
      }
      default:
        n = n * 16 + uint32_t(x - 0x30);
        continue;
    }
    ++letters;
    n = 0;
  }
  r.Sync();
  if (extent != nullptr) *extent = DxRulerExtent{r.Chars(), letters};

  SoCommand(p, SO_CMD_TABS_BEGIN);
  const int count = int(top - stops);
  for (int j = 0; j < count; ++j) {
    p->tabPos[j] = stops[j].position;
    const DxTabStop stop{stops[j].type, stops[j].type == 4 ? '.' : 0, ' ', stops[j].position};
    SoTabStop(p, &stop);
  }
  SoCommand(p, SO_CMD_TABS_END);

  const int32_t right = int32_t(uint32_t(kDxPageWidth) - uint32_t(p->rightMargin));
  if (indentsChanged)
    SoCommand(p, SO_CMD_INDENTS, p->leftIndent, right,
              int32_t(uint32_t(p->leftIndent) + uint32_t(p->firstIndent)));
  if (hanging) SoCommand(p, SO_CMD_INDENTS, p->leftIndent, right, p->firstIndent);
  return 1;
}

int DxReadRuler(DxStream *s, DxProc *p, int32_t charLimit, DxRulerExtent *extent) {
  if (p->dxVersion == kDxVersion31) return DxReadRulerOf<false>(s, p, charLimit, extent);
  return DxReadRulerOf<true>(s, p, charLimit, extent);
}

}  // namespace dx
