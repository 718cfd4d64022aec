/*
 * Scales lengths given at 96 pixels per inch and places a dialog with them: at P 144, px(P, 40) is
 * 60, so a screen 1920 wide leaves fit at most 1860 across.
 */
#include "app/gui/scaling.hpp"

#include <algorithm>
#include <cmath>

namespace kestrix::gui {

int px(double P, int n) { return static_cast<int>(std::trunc(n * P / 96.0)); }

namespace {
int floor_div(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }
}  // namespace

Placement fit(double P, int sw, int sh, int w, int h) {
  Placement p;
  p.w = std::min(px(P, w), sw - px(P, 40));
  p.h = std::min(px(P, h), sh - px(P, 100));
  p.x = std::max(0, floor_div(sw - p.w, 2));
  p.y = std::max(0, floor_div(sh - p.h, 2) - px(P, 20));
  p.min_w = std::min(p.w, px(P, 560));
  p.min_h = std::min(p.h, px(P, 420));
  return p;
}

}  // namespace kestrix::gui
