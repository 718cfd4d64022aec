// Code points of UTF-8 texts: lengths, cuts and white space as a scripting language's text type
// sees them (lengths count characters, never bytes; a cut never splits a sequence).
//
// Inputs are expected to be well-formed UTF-8; an ill-formed byte counts as one character of
// its own and is never treated as white space. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix::util {

// Number of code points.
std::size_t utf8_length(std::string_view s);
// The first n code points of s (all of s when it is shorter).
std::string_view utf8_prefix(std::string_view s, std::size_t n);
// Unicode white space: the code points that a scripting language's isspace() accepts (ASCII
// blanks and controls 0x09-0x0D and 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// s without Unicode white space at either end.
std::string_view unicode_strip(std::string_view s);

// One decoded code point and the number of bytes it took; an ill-formed byte decodes as
// itself with length 1. REQUIRES: i < s.size().
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint utf8_decode(std::string_view s, std::size_t i);
// The code points of s, and back. An ill-formed byte b becomes the lone surrogate 0xDC00 + b,
// which u32_to_utf8 writes back as that byte, so the round trip keeps every byte.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);

}  // namespace kestrix::util
