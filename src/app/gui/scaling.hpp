// Lengths and dialog sizes given at 96 pixels per inch turned into this screen's pixels.
// Pure functions of P (the screen's pixels per inch) and the screen size.
#pragma once

namespace kestrix::gui {

// n * P / 96, truncated toward zero.
int px(double P, int n);

// Size, place and minimum size of a dialog of w x h (at 96 pixels per inch) on a screen of
// sw x sh pixels: never larger than the screen less its margins, centred across and a little
// above the middle, never beyond the left or top edge.
struct Placement {
  int w = 0, h = 0, x = 0, y = 0;
  int min_w = 0, min_h = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement fit(double P, int sw, int sh, int w, int h);

}  // namespace kestrix::gui
