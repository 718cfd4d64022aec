/*
 * Walks UTF-8 text one code point at a time. utf8_decode is the single step under the conversions,
 * the length, the prefix cut and the stripping; each of them advances by the length it returns. A
 * result of length 1 with a value of 0x80 or more marks an ill-formed byte, and callers test for
 * that pair.
 */
#include "kestrix/util/unicode.hpp"

#include "kestrix/util/text.hpp"

namespace kestrix::util {

CodePoint utf8_decode(std::string_view s, std::size_t i) {
  const std::size_t len = utf8_sequence_length(s, i);
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Covers ASCII and ill-formed bytes alike; reporting 1 even for a smaller len keeps the callers'
  // loops moving.
  if (len <= 1) return {b0, 1};
  // The mask drops the length bits of the lead byte: for E2 82 AC, len is 3, 0xFF >> 4 keeps 0x2,
  // and the two tails give 0x20AC.
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = utf8_decode(s, i);
    // An ill-formed byte is kept as a value the decoder never gives for a sequence of its own.
    out += (cp.length == 1 && cp.value >= 0x80) ? char32_t(0xDC00 + cp.value) : cp.value;
    i += cp.length;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out += static_cast<char>(c - 0xDC00);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8_decode(s, i).length) ++n;
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += utf8_decode(s, i).length;
  return s.substr(0, i);
}

bool is_unicode_space(char32_t c) {
  if (c <= 0x7F) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view unicode_strip(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const CodePoint cp = utf8_decode(s, b);
    // Without this a stray byte 0x85 or 0xA0 would pass for U+0085 or U+00A0 and be stripped.
    if (cp.length == 1 && cp.value >= 0x80) break;  // an ill-formed byte
    if (!is_unicode_space(cp.value)) break;
    b += cp.length;
  }
  // The end: walk code points forward and remember where the last non-space one ended.
  std::size_t e = b;
  // Inner spaces stay, since e jumps past them at the next non-space; a text of spaces alone
  // leaves e == b and gives an empty view.
  for (std::size_t i = b; i < s.size();) {
    const CodePoint cp = utf8_decode(s, i);
    i += cp.length;
    if ((cp.length == 1 && cp.value >= 0x80) || !is_unicode_space(cp.value)) e = i;
  }
  return s.substr(b, e - b);
}

}  // namespace kestrix::util
