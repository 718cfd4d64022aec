/*
 * Draws the check buttons' indicator in memory and registers it with ttk. tick_size() turns the
 * screen density into a side length, draw_tick() chooses colour and transparency pixel by pixel
 * with the help of seg_dist(), and make_photo() copies the result into a Tk image. tick_boxes()
 * does this for both states and then builds the element and layout on the two images.
 */
#include "app/gui/tick.hpp"

#include <algorithm>
#include <cmath>

#include "app/gui/tk.hpp"

namespace kestrix::gui {

// 96 gives 15, 144 gives 22.5 and so 22, and 80 gives 12, which is raised to 14.
int tick_size(double P) { return std::max(14, static_cast<int>(std::nearbyint(P / 6.4))); }

// t is the foot of the perpendicular along the segment, clamped to its ends. For (5, 4) and the
// segment (0, 0)-(2, 0), t is 2.5, becomes 1, and the distance is 5.
double seg_dist(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::max(0.0, std::min(1.0, t));
  const double ex = px - ax - t * dx, ey = py - ay - t * dy;
  return std::sqrt(ex * ex + ey * ey);
}

TickPicture draw_tick(int size, bool on) {
  const int gap = std::max(5, size / 3);
  const int r = std::max(2, size / 6);
  const double w = std::max(1.6, size / 7.5);
  const double ax = 0.22 * size, ay = 0.52 * size, bx = 0.42 * size, by = 0.72 * size;
  const double cx_ = 0.78 * size, cy_ = 0.30 * size;

  TickPicture pic;
  pic.width = size + gap;
  pic.height = size;
  pic.colours.reserve(static_cast<size_t>(pic.width) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // The nearest point of the inner rectangle serves as the corner's centre. With size 15 and r
      // 2, pixel (0, 0) is 2.83 from (2, 2) and is cut off, while (1, 0) is 2.24 away and stays.
      const int cx = std::min(std::max(x, r), size - 1 - r);
      const int cy = std::min(std::max(y, r), size - 1 - r);
      const double d = std::hypot(x - cx, y - cy);
      if (d > r + 0.5) {
        pic.colours.emplace_back(TICK_WHITE);
        pic.transparent.emplace_back(x, y);
      } else if (on) {
        const double mx = x + 0.5, my = y + 0.5;
        const double near = std::min(seg_dist(mx, my, ax, ay, bx, by), seg_dist(mx, my, bx, by, cx_, cy_));
        pic.colours.emplace_back(near <= w / 2 ? TICK_WHITE : TICK_GREEN);
      } else {
        const bool border = d > r - 1.0 || x == 0 || x == size - 1 || y == 0 || y == size - 1;
        pic.colours.emplace_back(border ? TICK_BORDER : TICK_WHITE);
      }
    }
    // The clear columns keep the label off the box. Each row must add exactly `width` colours, or
    // at() reads the wrong pixel.
    for (int i = 0; i < gap; ++i) {
      pic.colours.emplace_back(TICK_WHITE);
      pic.transparent.emplace_back(size + i, y);
    }
  }
  return pic;
}

namespace {

void make_photo(Tk& tk, const std::string& name, const TickPicture& pic) {
  tk.call({"image", "create", "photo", name, "-width", std::to_string(pic.width), "-height",
           std::to_string(pic.height)});
  // One put of the whole picture: rows as Tcl lists of colour texts (our own constants only).
  std::string data;
  for (int y = 0; y < pic.height; ++y) {
    data += y ? " {" : "{";
    for (int x = 0; x < pic.width; ++x) {
      if (x) data += ' ';
      data += pic.at(x, y);
    }
    data += '}';
  }
  // The colours go in before the transparency, since putting a colour makes its pixel opaque
  // again.
  tk.call({name, "put", data});
  for (const auto& [x, y] : pic.transparent)
    tk.call({name, "transparency", "set", std::to_string(x), std::to_string(y), "1"});
}

}  // namespace

void tick_boxes(Tk& tk, double P) {
  try {
    const int size = tick_size(P);
    make_photo(tk, "kestrix_tick_off", draw_tick(size, false));
    make_photo(tk, "kestrix_tick_on", draw_tick(size, true));
    // The first image is the default; the "selected" state switches to the second.
    tk.call({"ttk::style", "element", "create", "cv.indicator", "image",
             "kestrix_tick_off selected kestrix_tick_on", "-border", "0", "-sticky", ""});
    tk.call({"ttk::style", "layout", "TCheckbutton",
             "Checkbutton.padding -sticky nswe -children {cv.indicator -side left -sticky {} "
             "Checkbutton.focus -side left -sticky w -children {Checkbutton.label -sticky nswe}}"});
  } catch (...) {
    // The check buttons keep whatever look was reached.
  }
}

}  // namespace kestrix::gui
