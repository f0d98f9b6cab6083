// The working state of one VwStreamRead call and the interpreters the read
// loop hands markup to.  The working state starts at 0 in every call and is
// lost when the call returns; what must survive lies in the DxProc.
#pragma once

#include "filter/input/reader.h"

namespace dx {

struct DxReadState {
  uint8_t indentContext;   // an indent marker was seen; cleared only by {&
  uint16_t lineText;       // a visible text character stands on the current line
  uint16_t joinNonHyphen;  // the last visible character was joined text and not '-'
  int16_t tabCount;        // indent markers acted on in joined text on this line
  uint16_t indentSent;     // an indent marker sent indents in this paragraph
  uint16_t restorePending; // the ruler's indents are due again at a later paragraph end
  uint16_t blockOpen;      // the last '#' escape skipped a whole control block
};

// Interprets the code character after '{'; 1 when it is one of the ten codes.
int DxAttrCode(int code, uint8_t *indentContext, DxStream *s, DxProc *p);

// How much of the body a ruler took: characters read (its 'O' included) and
// table letters met.
struct DxRulerExtent {
  int32_t chars;
  int32_t letters;
};

// A ruler is sent again at every later call and at paragraph ends that
// restore it, so the cost of one re-read must stay small: a ruler longer than
// these limits (no ruler the editor writes comes near them) is read once and
// not re-read, and a re-read never reads more than kDxRulerRereadChars.
constexpr int32_t kDxRulerRereadChars = 1024;
constexpr int32_t kDxRulerRereadLetters = 128;

// Reads one ruler up to its 'O' and sends its layout; stops after
// `charLimit` characters (0: no limit) and reports the extent it read.
// Returns 1.
int DxReadRuler(DxStream *s, DxProc *p, int32_t charLimit = 0, DxRulerExtent *extent = nullptr);

// Reads the ruler at rulerPos again and returns to where reading stood.
void DxRereadRuler(DxStream *s, DxProc *p);

// Reads the rest of a set 2, 3 or 4 sequence and translates its character.
int DxMapChar(DxStream *s, int set, DxProc *p);

// The |H escape sequence, entered just after the H.
void DxEscape(DxStream *s, DxProc *p, DxReadState *st);

// |L: a layout directive, or a line mark.
void DxLineCode(DxStream *s, DxProc *p);

// |I: the indent marker.
void DxIndentMarker(DxStream *s, DxProc *p, DxReadState *st);

}  // namespace dx
