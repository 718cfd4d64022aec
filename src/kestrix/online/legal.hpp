// The terms of use and disclaimer: structured constants that the terms dialog renders itself,
// the version that decides when users must accept again, and the whole text laid out as plain
// wrapped text for the Help list.
//
// No state, no files. Any thread may read the constants and call as_text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/product.hpp"

namespace kestrix::legal {

// Raised whenever the meaning of the terms changes; users accept again.
inline constexpr int TERMS_VERSION = 3;
inline constexpr std::string_view EFFECTIVE = "25 October 2026";
inline constexpr std::string_view TITLE = "Terms of Use and Disclaimer";
inline constexpr std::string_view PRODUCT = APP_NAME;
inline constexpr std::string_view COMPANY = PUBLISHER;

// The opening paragraph.
extern const std::string INTRO;

// One numbered section: its heading ("N. ...") and its paragraphs, one text each, no line breaks.
struct Section {
  std::string heading;
  std::vector<std::string> paragraphs;
};
// The 13 sections, in order.
extern const std::vector<Section> SECTIONS;

// The sentence under the terms dialog's acceptance tick.
inline constexpr std::string_view ACCEPT_TEXT =
    "I have read and understood these Terms of Use and Disclaimer, and I agree to them. I will use the "
    "data for my own personal, educational use only, will verify it before relying on it, and will "
    "not redistribute, sell or host it.";

inline constexpr int DEFAULT_WIDTH = 88;

// The whole terms as plain text with line feeds, paragraphs wrapped to width characters (code
// points), ending with the copyright line and one line feed. Throws std::invalid_argument when
// width < 1.
std::string as_text(int width = DEFAULT_WIDTH);

// A paragraph filled greedily into lines of at most width characters: any white space separates
// words, a line may end after a hyphen with two letters on each side, a word longer than width
// is cut, and every line is stripped. An empty paragraph gives no lines. REQUIRES: width >= 1.
std::vector<std::string> wrap(std::string_view paragraph, int width);

// Whether the window must show the terms before anything else: not accepted yet, or accepted in
// an older version.
bool must_accept(const config::Settings& s);

}  // namespace kestrix::legal
