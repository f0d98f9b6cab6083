// One paragraph held from its first character to its break, for the
// renderers that lay a paragraph out as a whole: its settings are those in
// force at the break, and a line or a word is written only once its end is
// known.  Memory grows with the longest paragraph, never with the document.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dxconv/call.h"
#include "dxfilter/dxfilter.h"

namespace dxconv {

struct Cell {
  uint32_t code;  // of the character; 0 for a tab
  uint8_t attributes;
  bool tab;
};
using Line = std::vector<Cell>;
// The lines of one stretch of a paragraph between page breaks.
using Part = std::vector<Line>;

class HeldParagraph {
 public:
  HeldParagraph() { Clear(); }

  void Text(std::span<const uint32_t> codes, uint8_t attributes) {
    if (codes.empty()) return;
    Line &line = parts_.back().back();
    const size_t at = line.size();
    line.resize(at + codes.size());
    for (size_t i = 0; i < codes.size(); ++i) line[at + i] = {codes[i], attributes, false};
    empty_ = false;
  }

  // Takes a character or a special character; other calls are left alone.
  void Take(const Call &call, uint8_t attributes) {
    if (call.kind == CallKind::kChar) {
      parts_.back().back().push_back({uint32_t(call.a), attributes, false});
      empty_ = false;
      return;
    }
    if (call.kind != CallKind::kSpecial) return;
    switch (call.a) {
      case SO_SPECIAL_TAB:
        parts_.back().back().push_back({0, attributes, true});
        empty_ = false;
        break;
      case SO_SPECIAL_LINE_MARK:
        parts_.back().emplace_back();
        empty_ = false;
        break;
      case SO_SPECIAL_PAGE:
        parts_.emplace_back(1);
        empty_ = false;
        break;
      default: break;  // a mark with no visible form
    }
  }

  // At a break: whether the paragraph is one to write.  The end of the
  // document ends a paragraph only when something stands in it.
  bool Ends(const Call &brk) const { return brk.a == SO_BREAK_PARAGRAPH || !empty_; }

  const std::vector<Part> &parts() const { return parts_; }
  bool empty() const { return empty_; }

  // Keeps the first line's room, which most paragraphs fill alone.
  void Clear() {
    parts_.resize(1);
    parts_[0].resize(1);
    parts_[0][0].clear();
    empty_ = true;
  }

 private:
  std::vector<Part> parts_;
  bool empty_ = true;
};

}  // namespace dxconv
