/*
 * Gives the ttk widgets their look in one pass, from general settings to the named styles. Two
 * small helpers put the ttk command in front of each option list and send it to Tk word by word.
 * The theme switch has to come first, because ttk keeps style settings per theme.
 */
#include "app/gui/theme.hpp"

#include "app/gui/tick.hpp"
#include "app/gui/tk.hpp"

namespace kestrix::gui {

void apply_theme(Tk& tk, double P) {
  // Outside the try block on purpose of order: if "clam" cannot be chosen, the styling below still
  // goes to the current theme.
  tk.try_call({"ttk::style", "theme", "use", "clam"});
  try {
    const auto conf = [&](std::initializer_list<std::string_view> w) {
      Args a{"ttk::style", "configure"};
      a.insert(a.end(), w.begin(), w.end());
      tk.call(a);
    };
    const auto map = [&](std::initializer_list<std::string_view> w) {
      Args a{"ttk::style", "map"};
      a.insert(a.end(), w.begin(), w.end());
      tk.call(a);
    };
    tk.call({".", "configure", "-bg", BG});
    // "." is the root style, from which the other styles take whatever they do not set themselves.
    conf({".", "-background", BG, "-font", FONT_10});
    conf({"TFrame", "-background", BG});
    conf({"TLabel", "-background", BG});
    conf({"TCheckbutton", "-background", BG});
    conf({"TLabelframe", "-background", BG, "-bordercolor", "#c9d6e8"});
    conf({"TLabelframe.Label", "-background", BG, "-foreground", NAVY, "-font", FONT_10_BOLD});
    conf({"TButton", "-padding", "10 4"});
    conf({"Big.TButton", "-font", FONT_11_BOLD, "-padding", "16 8", "-background", "#2e8b57", "-foreground",
          "white", "-bordercolor", "#246f45"});
    // The first matching state wins. With "disabled" in front, a disabled button stays pale even
    // under the pointer.
    map({"Big.TButton", "-background", "disabled #b9cfc2 active #246f45 pressed #246f45", "-foreground",
         "disabled #f2f6f3 active white"});
    conf({"Head.TLabel", "-font", FONT_10_BOLD, "-foreground", NAVY});
    tick_boxes(tk, P);
    conf({"Health.TButton", "-font", FONT_11_BOLD, "-padding", "14 8", "-background", NAVY, "-foreground",
          "white", "-bordercolor", "#0a2c52"});
    map({"Health.TButton", "-background", "active #0a2c52 pressed #0a2c52", "-foreground", "active white"});
    conf({"TNotebook", "-background", BG, "-borderwidth", "0", "-tabmargins", "2 4 2 0"});
    conf({"TNotebook.Tab", "-font", FONT_11_BOLD, "-padding", "22 10", "-background", "#e3edf8", "-foreground",
          NAVY, "-bordercolor", "#c9d6e8"});
    // The selected tab repeats the normal padding and gets no expansion, so it keeps the size of
    // the others.
    map({"TNotebook.Tab", "-background", "selected #0e3b6e active #cfdff2", "-foreground",
         "selected white active #0e3b6e", "-padding", "selected {22 10}", "-expand", "selected {0 0 0 0}"});
    conf({"Horizontal.TProgressbar", "-background", "#2e8b57", "-troughcolor", "#dde5ee", "-bordercolor",
          "#c9d6e8", "-lightcolor", "#2e8b57", "-darkcolor", "#2e8b57"});
  } catch (const TclError&) {
    // The window opens with the look reached so far.
  }
}

}  // namespace kestrix::gui
