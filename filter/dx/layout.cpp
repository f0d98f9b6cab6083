// |L layout directives and line marks, and |I indent markers.

#include "filter/dx/read_state.h"
#include "filter/interface/so.h"

namespace dx {
namespace {

constexpr int kDirectiveLookAhead = 30;

// Reads up to and including the closing |L, or to the end of the data.
void DxSkipToClose(DxStream *s, DxProc *p) {
  for (;;) {
    const int k = DxGetChar(s, p);
    if (k == kDxEnd) return;
    if (k == '|' && DxGetChar(s, p) == 'L') return;
  }
}

bool DxIsDigit(int c) { return c >= '0' && c <= '9'; }

// The last digit pair, or the last single digit, before the closing |L is
// the value; a single digit keeps the tens of an earlier pair.
int DxReadNumber(DxStream *s, DxProc *p) {
  int tens = 0, units = 0;
  for (;;) {
    const int k = DxGetChar(s, p);
    if (k == kDxEnd) break;
    if (k == '|') {
      if (DxGetChar(s, p) == 'L') break;
      continue;
    }
    if (!DxIsDigit(k)) continue;
    const int k2 = DxGetChar(s, p);
    if (DxIsDigit(k2)) {
      tens = k - '0';
      units = k2 - '0';
    } else {
      units = k - '0';
      DxUngetChar(s, p);
    }
  }
  return tens * 10 + units;
}

void DxDirective(DxStream *s, DxProc *p) {
  // Capital letters compare as small ones; '_' and the rest stay as read.
  int copy[kDirectiveLookAhead];
  const DxMark after = DxRemember(s, p);
  for (int &c : copy) {
    c = DxGetChar(s, p);
    if (c >= 0x40 && c <= 0x5A) c |= 0x20;
  }
  DxReturnTo(s, p, after);

  if (copy[0] != '{' || copy[1] != '(') {
    p->directiveMode = 2;  // not a directive: the text after |L is body text
    return;
  }
  const int *k = copy + 2;
  if (k[0] == 'h' && k[1] == 'o' && k[2] == 'r' && k[10] == '_' && k[11] == 'p') {
    const int n = DxReadNumber(s, p);
    if (n >= 1 && n <= 20) SoPitch(p, uint32_t(240 / n));
  } else if (k[0] == 'v' && k[1] == 'e' && k[2] == 'r' && k[8] == '_' && k[9] == 'p') {
    const int n = DxReadNumber(s, p);
    if (n >= 1 && n <= 20) SoSpacing(p, uint32_t(1440 / n));
  } else if (k[0] == 'j' && k[1] == 'u' && k[2] == 's' && k[7] == '_' && k[8] == 'o') {
    DxSkipToClose(s, p);
    if (k[9] == 'n') {
      SoCommand(p, SO_CMD_ALIGNMENT, 4);
      p->alignment = 4;
    }
  } else {
    DxSkipToClose(s, p);
  }
  p->directiveMode = 2;
}

void DxSkipSpaces(DxStream *s, DxProc *p) {
  while (DxGetChar(s, p) == ' ') {
  }
  DxUngetChar(s, p);
}

}  // namespace

void DxLineCode(DxStream *s, DxProc *p) {
  if (p->directiveMode == 1) {
    DxDirective(s, p);
    return;
  }
  if (p->directiveMode == 2 || (p->joinFlags & 1)) return;
  SoSpecial(p, SO_SPECIAL_LINE_MARK);
}

void DxIndentMarker(DxStream *s, DxProc *p, DxReadState *st) {
  st->indentContext = 1;
  if (DxGetChar(s, p) == '{') {
    DxAttrCode(DxGetChar(s, p) & 0xFF, &st->indentContext, s, p);
    if (p->joinActive) DxSkipSpaces(s, p);
    SoSpecial(p, SO_SPECIAL_TAB);
    return;
  }
  DxUngetChar(s, p);
  // tabPos holds 100 positions; a marker beyond them on one line is a plain tab.
  if (!p->joinActive || st->tabCount >= 100) {
    SoSpecial(p, SO_SPECIAL_TAB);
    return;
  }
  st->tabCount++;
  DxSkipSpaces(s, p);
  const int32_t right = int32_t(uint32_t(kDxPageWidth) - uint32_t(p->rightMargin));
  const int32_t left = p->tabPos[st->tabCount - 1];
  if (st->lineText) {
    const int32_t first = st->tabCount == 1 ? p->tabPos[0] : p->tabPos[st->tabCount - 2];
    SoSpecial(p, SO_SPECIAL_TAB);
    SoCommand(p, SO_CMD_INDENTS, left, right, first);
  } else {
    SoCommand(p, SO_CMD_INDENTS, left, right, left);
  }
  st->indentSent = 1;
}

}  // namespace dx
