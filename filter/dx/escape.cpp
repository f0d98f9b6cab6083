// |H escape sequences: special characters, fixed marks and control blocks.

#include "filter/dx/read_state.h"
#include "filter/interface/so.h"

namespace dx {
namespace {

// A filler is '@' and one more character; the character after it counts.
int DxSkipFiller(DxStream *s, DxProc *p, int x) {
  if (x != '@') return x;
  DxGetChar(s, p);
  return DxGetChar(s, p);
}

void DxSkipToM(DxStream *s, DxProc *p) {
  int x;
  do x = DxGetChar(s, p);
  while (x != 'M' && x != kDxEnd);
}

bool DxReadThree(DxStream *s, DxProc *p, char a, char b, char c) {
  const int x = DxGetChar(s, p);
  const int y = DxGetChar(s, p);
  const int z = DxGetChar(s, p);
  return x == a && y == b && z == c;
}

// Selector '#': a control block from "3|M" to the closing "|H $3|M" is
// skipped whole; nothing inside it reaches the host.
void DxControlBlock(DxStream *s, DxProc *p, DxReadState *st) {
  const DxMark opening = DxRemember(s, p);
  if (!DxReadThree(s, p, '3', '|', 'M')) {
    DxReturnTo(s, p, opening);
    DxSkipToM(s, p);
    st->blockOpen = 0;
    return;
  }
  for (;;) {
    int x;
    do x = DxGetChar(s, p);
    while (x != '|' && x != kDxEnd);
    if (x == kDxEnd) {
      DxSkipToM(s, p);
      st->blockOpen = 0;
      return;
    }
    const DxMark bar = DxRemember(s, p);
    if (!DxReadThree(s, p, 'H', ' ', '$')) {
      DxReturnTo(s, p, bar);
      continue;
    }
    if (DxReadThree(s, p, '3', '|', 'M')) {
      st->blockOpen = 1;
      return;
    }
  }
}

void DxSendMapped(DxStream *s, DxProc *p, int set) {
  const uint16_t r = uint16_t(DxMapChar(s, set, p));
  if (r == 0 || r == 0x7E) return;
  // Set 4 gives a mark with no visible form; its value is not sent.
  if (set == 4)
    SoSpecial(p, SO_SPECIAL_MARK);
  else
    SoChar(p, r);
}

}  // namespace

void DxEscape(DxStream *s, DxProc *p, DxReadState *st) {
  int x = DxSkipFiller(s, p, DxGetChar(s, p));
  while (x == '{') {
    DxAttrCode(DxGetChar(s, p) & 0xFF, &st->indentContext, s, p);
    x = DxGetChar(s, p);
  }
  x = DxSkipFiller(s, p, x);
  if (x != ' ') return;  // not a sequence: x is dropped, the rest is body text

  const int selector = DxSkipFiller(s, p, DxGetChar(s, p));
  switch (selector) {
    case ' ':
      SoSpecial(p, SO_SPECIAL_PAGE);
      DxSkipToM(s, p);
      break;
    case '!':
    case '"':
      DxSkipToM(s, p);
      break;
    case '#':
      DxControlBlock(s, p, st);
      break;
    case '$':
    case '5':
      // Right after a skipped block the closing sequence's kin are text.
      if (st->blockOpen == 1) break;
      DxSkipToM(s, p);
      st->blockOpen = 0;
      break;
    case '2':
    case '3':
    case '4':
      DxSendMapped(s, p, selector - '0');
      break;
    default:  // '%' to '1', and anything outside space to '5'
      break;
  }
}

}  // namespace dx
