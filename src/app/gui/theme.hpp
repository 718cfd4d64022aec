// The window's look: the "clam" theme, the window's colours and fonts, the named styles
// "Big.TButton", "Health.TButton" and "Head.TLabel", and the drawn tick boxes.
#pragma once

namespace kestrix::gui {

class Tk;

inline constexpr const char* NAVY = "#0e3b6e";
inline constexpr const char* BG = "#f4f7fb";

// Fonts as Tk font descriptions.
inline constexpr const char* FONT_10 = "{Segoe UI} 10";
inline constexpr const char* FONT_10_BOLD = "{Segoe UI} 10 bold";
inline constexpr const char* FONT_11_BOLD = "{Segoe UI} 11 bold";

// Applies the theme to Tk's main window for P pixels per inch. The first Tk error ends the
// styling silently; what was set before it stays.
void apply_theme(Tk& tk, double P);

}  // namespace kestrix::gui
