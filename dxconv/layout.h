// The layout and character attributes in force, followed call by call.
//
// The session driver uses it to tell a resent setting from a change, and the
// html and rtf renderers use it for the paragraph they are writing.  A
// repeated setting leaves the state as it was, so whoever reads it takes a
// restated ruler calmly.
#pragma once

#include <cstdint>
#include <vector>

#include "dxconv/call.h"

namespace dxconv {

enum : int32_t {
  kAlignNone = 0,
  kAlignLeft = 1,
  kAlignCentre = 3,
  kAlignJustify = 4,
};

enum : int32_t { kTabLeft = 1, kTabRight = 2, kTabAligned = 4 };

// Twips are 1/1440 inch; a DX ruler column is 144 of them.
constexpr int32_t kColumnTwips = 144;
// The width of a DX line: 79 columns, from which right indents are measured.
constexpr int32_t kPageTwips = 11376;
// The pitch value of 10 characters to the inch: 240 / 10.
constexpr uint32_t kDefaultPitch = 24;

struct Indents {
  int32_t left = 0;
  int32_t right = 0;
  int32_t first = 0;  // where the first line starts, twips from the left edge
  bool operator==(const Indents &) const = default;
};

struct TabStop {
  int32_t type = kTabLeft;
  int32_t alignChar = 0;
  int32_t position = 0;
  bool operator==(const TabStop &) const = default;
};

// Character attributes as bits.
enum : uint8_t { kBold = 1, kUnderline = 2, kSuperscript = 4, kSubscript = 8 };
// The attribute bit of SoCommand(8, attribute, ...), or 0 for an unknown one.
uint8_t AttributeBit(int32_t attribute);

struct Layout {
  int32_t alignment = kAlignNone;
  uint32_t spacing = 0;  // line spacing in twips; 0 until a ruler or directive sets it
  Indents indents;
  std::vector<TabStop> tabs;
  uint32_t pitch = kDefaultPitch;
  uint8_t attributes = 0;
  bool operator==(const Layout &) const = default;
};

class LayoutTracker {
 public:
  // Follows one call.  A tab-stop list takes effect at its closing
  // SoCommand(23); until then the old list stays in force.
  void Apply(const Call &call);
  const Layout &current() const { return layout_; }

 private:
  Layout layout_;
  bool collecting_ = false;
  std::vector<TabStop> pending_;
};

}  // namespace dxconv
