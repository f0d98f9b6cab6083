// Attribute codes: the ten code characters after '{'.

#include "filter/dx/read_state.h"
#include "filter/interface/so.h"

namespace dx {
namespace {

enum class DxBarForm { kNone, kL, kJ };

// Reads the two characters after the code.  The mark taken before them lets
// the caller put the reader back exactly, whatever packaging lay between.
DxBarForm DxLookAhead(DxStream *s, DxProc *p) {
  const int c1 = DxGetChar(s, p);
  const int c2 = DxGetChar(s, p);
  if (c1 != '|') return DxBarForm::kNone;
  if (c2 == 'L') return DxBarForm::kL;
  if (c2 == 'J') return DxBarForm::kJ;
  return DxBarForm::kNone;
}

void DxAttribute(DxProc *p, uint8_t *flag, int attribute, uint8_t on) {
  *flag = on;
  SoCommand(p, SO_CMD_ATTRIBUTE, attribute, on);
}

}  // namespace

int DxAttrCode(int code, uint8_t *indentContext, DxStream *s, DxProc *p) {
  switch (code & 0xFF) {
    case '"':
      DxAttribute(p, &p->attr2On, SO_ATTR_2, 0);
      return 1;
    case '#':
      // Inside an indent context the bold start waits for the closing {&.
      if (*indentContext)
        p->attr2Pending = 1;
      else
        DxAttribute(p, &p->attr2On, SO_ATTR_2, 1);
      return 1;
    case '$':
      DxAttribute(p, &p->attr4On, SO_ATTR_4, 0);
      return 1;
    case '%':
      DxAttribute(p, &p->attr4On, SO_ATTR_4, 1);
      return 1;
    case '&':
      p->joinActive = 0;
      if (*indentContext) {
        p->joinFlags &= uint16_t(~2u);
        *indentContext = 0;
        if (p->attr2Pending) {
          p->attr2On = 0;
          p->attr2Pending = 0;
        }
      } else {
        p->joinFlags &= uint16_t(~1u);
      }
      return 1;
    case '\'':
      p->joinActive = 1;
      if (*indentContext)
        p->joinFlags = uint16_t((p->joinFlags & 0x000D) | 0x0002);
      else
        p->joinFlags = uint16_t((p->joinFlags & 0x000E) | 0x0001);
      return 1;
    case '(':
      if (p->directiveMode == 1)
        p->directiveMode = 0;
      else
        DxAttribute(p, &p->attr11On, SO_ATTR_11, 0);
      return 1;
    case ')': {
      const DxMark m = DxRemember(s, p);
      const DxBarForm form = DxLookAhead(s, p);
      DxReturnTo(s, p, m);
      if (form == DxBarForm::kL)
        p->directiveMode = 1;
      else
        DxAttribute(p, &p->attr11On, SO_ATTR_11, 1);
      return 1;
    }
    case '*':
      if (p->directiveMode == 2 || p->directiveMode == 3)
        p->directiveMode = 0;
      else
        DxAttribute(p, &p->attr10On, SO_ATTR_10, 0);
      return 1;
    case '+': {
      const DxMark m = DxRemember(s, p);
      const DxBarForm form = DxLookAhead(s, p);
      if (form == DxBarForm::kJ) {
        // The |J is consumed here and ends no paragraph.
        if (p->alignment != 3) SoCommand(p, SO_CMD_ALIGNMENT, 3);
        p->alignment = 3;
        p->directiveMode = 3;
        return 1;
      }
      DxReturnTo(s, p, m);
      if (form == DxBarForm::kL)
        p->directiveMode = 2;
      else
        DxAttribute(p, &p->attr10On, SO_ATTR_10, 1);
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace dx
