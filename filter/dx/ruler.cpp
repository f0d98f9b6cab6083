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
// may be of any length.
int DxReadRuler(DxStream *s, DxProc *p, int32_t charLimit, DxRulerExtent *extent) {
  p->firstIndent = 0;
  int32_t chars = 0;
  int32_t letters = 0;
  uint32_t n = 0;
  DxRulerStop stops[kMaxStops];
  bool indentsChanged = false;
  bool hanging = false;

  // The stop list's end in a register: the ruler loop has many values live.
  DxRulerStop *top = stops;
  DxRulerStop *const full = stops + kMaxStops;
  auto addStop = [&top, full](int32_t type, int32_t at) {
    if (top != full) *top++ = DxRulerStop{type, at};
  };

  // The cursor stays in registers; it is written back before every call.
  DxLocalReader r(s, p);
  const int32_t limit = charLimit != 0 ? charLimit : INT32_MAX;
  for (;;) {
    if (chars >= limit) break;
    const int x = r.Get();
    ++chars;
    // Digits, 0x30 to 0x3F, are most of a ruler.
    if (uint32_t(x - 0x30) < 16) {
      n = n * 16 + uint32_t(x - 0x30);
      continue;
    }
    if (x == 'O' || x == kDxEnd) break;
    // Measures take N's low 16 bits as a signed value.
    const int32_t columns = int16_t(uint16_t(n));
    const int32_t at = columns * kDxColumnTwips;
    // Tab stops of type 1 are the other common letter: a test of its own
    // before the table of letters.
    if (x == 'C') {
      addStop(1, at);
      ++letters;
      n = 0;
      continue;
    }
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
      case '@':
        // '@' NUL is a filler and keeps N; '@' before anything else drops
        // the stops collected so far.
        if (r.Get() == 0) {
          ++chars;
          continue;
        }
        r.Sync();
        DxUngetChar(s, p);
        r.Load();
        top = stops;
        break;
      default:
        n = n * 16 + uint32_t(x - 0x30);
        continue;
    }
    ++letters;
    n = 0;
  }
  r.Sync();
  if (extent != nullptr) *extent = DxRulerExtent{chars, letters};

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

}  // namespace dx
