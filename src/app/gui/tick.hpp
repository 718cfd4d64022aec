// The tick-box pictures: a white rounded square with a grey-blue border (unticked) and a green
// rounded square with a white tick (ticked), drawn pixel by pixel for the screen's scaling, and
// their registration as the check buttons' indicator.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrix::gui {

class Tk;

inline constexpr const char* TICK_GREEN = "#1e7a46";
inline constexpr const char* TICK_BORDER = "#7d8fa6";
inline constexpr const char* TICK_WHITE = "#ffffff";

// The box's side in pixels for P pixels per inch: P / 6.4 rounded half to even, at least 14.
int tick_size(double P);

// Distance from the point (px, py) to the segment (ax, ay)-(bx, by). REQUIRES: a != b.
double seg_dist(double px, double py, double ax, double ay, double bx, double by);

// One picture: (size + gap) x size colour texts row by row, and the pixels (x, y) to make
// transparent in the order they were found.
struct TickPicture {
  int width = 0, height = 0;
  std::vector<std::string> colours;  // width * height, row-major
  std::vector<std::pair<int, int>> transparent;
  const std::string& at(int x, int y) const { return colours[static_cast<size_t>(y) * width + x]; }
};
TickPicture draw_tick(int size, bool on);

// Makes the two photo images, the themed element "cv.indicator" and the "TCheckbutton" layout
// that uses it. Never fails towards its caller: any error leaves what was done so far.
// The images are named "kestrix_tick_off" and "kestrix_tick_on" and live as long as the
// interpreter.
void tick_boxes(Tk& tk, double P);

}  // namespace kestrix::gui
