/*
 * Turns JSON text into an ordered_json value and back. parse_json lets the library's SAX parser
 * drive a Builder, which keeps a stack of open containers and places each value into the innermost
 * one. dump walks a value recursively with a Writer that appends to a single string, laid out as
 * DumpOptions says. Nesting is limited while parsing; the Writer has no limit of its own and uses
 * call stack for each level.
 */
#include "kestrix/util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "kestrix/util/text.hpp"

namespace kestrix::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u(std::string& out, unsigned cu) {
  out += "\\u";
  out += kHex[(cu >> 12) & 0xF];
  out += kHex[(cu >> 8) & 0xF];
  out += kHex[(cu >> 4) & 0xF];
  out += kHex[cu & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns U+FFFD for a byte that does not
// start a well-formed sequence (and skips just that byte).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Indexed by sequence length, this strips the length marker from the lead byte. E2 82 AC has
  // length 3: E2 & 0F is 2, then six bits from each following byte give 0x82 and 0x20AC.
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The reverse of next_code_point, with the length chosen by size: 0xE9 needs two bytes and becomes
// C3 A9. Surrogates and values past 0x10FFFF are not rejected here.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void put_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    // Each continue goes on with the while loop, so the range tests below see just the characters
    // without a short escape.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Comes before the ensure_ascii test because JSON forbids raw control characters in strings in
    // either mode.
    if (cp < 0x20) {
      put_u(out, cp);
    } else if (!ensure_ascii) {
      put_utf8(out, cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      put_u(out, cp);  // DEL (0x7F) is escaped too in this mode
    } else {
      const char32_t v = cp - 0x10000;
      put_u(out, 0xD800 | (v >> 10));
      put_u(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

// Holds a reference to the options, which must outlive it. With indent >= 0 the comma loses its
// space because a line break follows, while the colon keeps its own unless compact is set.
class Writer {
 public:
  explicit Writer(const DumpOptions& opt)
      : opt_(opt),
        item_sep_(opt.compact || opt.indent >= 0 ? "," : ", "),
        key_sep_(opt.compact ? ":" : ": ") {}

  // Calls itself through array and object, with depth counting the containers around j. Signed and
  // unsigned integers are read separately so that values above the int64 maximum keep their size.
  // Binary and discarded values throw.
  void value(const nlohmann::ordered_json& j, int depth) {
    using T = nlohmann::ordered_json::value_t;
    switch (j.type()) {
      case T::null: out_ += "null"; break;
      case T::boolean: out_ += j.get<bool>() ? "true" : "false"; break;
      case T::number_integer: out_ += std::to_string(j.get<std::int64_t>()); break;
      case T::number_unsigned: out_ += std::to_string(j.get<std::uint64_t>()); break;
      case T::number_float: number(j.get<double>()); break;
      case T::string: put_string(out_, j.get_ref<const std::string&>(), opt_.ensure_ascii); break;
      case T::array: array(j, depth); break;
      case T::object: object(j, depth); break;
      default: throw std::invalid_argument("JSON value of a type that has no text form");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // NaN and the infinities have no form in standard JSON, and parse_json rejects these words, so a
  // dump that holds them does not read back.
  void number(double x) {
    if (std::isnan(x)) out_ += "NaN";
    else if (std::isinf(x)) out_ += x < 0 ? "-Infinity" : "Infinity";
    else out_ += float_text(x);
  }

  // A negative indent writes nothing, zero breaks the line without spaces, and indent 2 at depth 3
  // gives six spaces.
  void newline(int depth) {
    if (opt_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(opt_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void array(const nlohmann::ordered_json& j, int depth) {
    // Returning before any newline keeps an empty array as [] in indented output too.
    if (j.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : j) {
      if (!first) out_ += item_sep_;
      first = false;
      newline(depth + 1);
      value(item, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void object(const nlohmann::ordered_json& j, int depth) {
    if (j.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers into j let the members be sorted without copying values or changing j; they hold
    // because j is not modified during the walk.
    std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
    members.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (opt_.sort_keys) {
      // std::string compares as unsigned bytes (char_traits<char>), and UTF-8 byte order
      // is code point order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, val] : members) {
      if (!first) out_ += item_sep_;
      first = false;
      newline(depth + 1);
      put_string(out_, *key, opt_.ensure_ascii);
      out_ += key_sep_;
      value(*val, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  const DumpOptions& opt_;
  const char* item_sep_;
  const char* key_sep_;
  std::string out_;
};

}  // namespace

namespace {

using Json = nlohmann::ordered_json;

// Thrown by Builder::open to leave the library's parser, and caught in parse_json, so callers do
// not see it.
struct TooDeep {};

// Builds the value from the parser's events. The library's own builder finds each key of an
// object by a linear search, which makes an object of n members cost n² comparisons (the
// export's layout and name tables hold thousands); here each open object keeps a hash of its
// keys. A repeated key keeps its first position and takes the last value, as there.
class Builder {
 public:
  explicit Builder(bool allow_exceptions) : allow_(allow_exceptions) {}

  Json take() { return std::move(result_); }

  // The parser calls these handlers in text order; returning true tells it to go on, false to
  // stop.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Points slot_ at the member the next value fills. For {"a":1,"b":2,"a":3} the table holds a at
  // 0 and b at 1; the second a is not fresh, so slot_ returns to position 0 and the result is
  // {"a":3,"b":2}. Positions are stored, not pointers, since emplace_back may move the members.
  bool key(Json::string_t& k) {
    Level& lv = levels_.back();
    auto& members = lv.node->get_ref<Json::object_t&>();
    const auto [at, fresh] = lv.keys.try_emplace(k, members.size());
    if (fresh) members.emplace_back(std::move(k), nullptr);
    slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!allow_) return false;
    // The hundreds of the id give the error family: 101 yields 1, a parse error, and 406 yields 4,
    // out of range. Casting before the throw keeps the concrete type, which throwing ex itself
    // would slice to its base.
    switch ((ex.id / 100) % 100) {
      case 4:
        throw *static_cast<const nlohmann::json::out_of_range*>(&ex);
      case 1:
        throw *static_cast<const nlohmann::json::parse_error*>(&ex);
      default:
        throw nlohmann::json::parse_error::create(ex.id, 0, ex.what(), nullptr);
    }
  }

 private:
  struct Level {
    Json* node;
    std::unordered_map<std::string, std::size_t> keys;  // objects only
  };

  // Places v where the parser is and gives its address. A container's own storage never moves
  // while one of its members is open, so the addresses on the stack stay valid.
  Json* place(Json&& v) {
    // With no container open, this is the top-level value.
    if (levels_.empty()) {
      result_ = std::move(v);
      return &result_;
    }
    Json* node = levels_.back().node;
    if (node->is_array()) {
      auto& items = node->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  // Throwing stops the parse before the value grows any deeper.
  bool open(Json&& container) {
    // Tested before placing, so MAX_JSON_DEPTH containers may be open at once and the next one
    // throws.
    if (levels_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) throw TooDeep{};
    // The argument is evaluated before the push, so place still sees the parent as the innermost
    // level.
    levels_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    // The container already sits in the tree; closing drops just its key table and makes the
    // parent current again.
    levels_.pop_back();
    return true;
  }

  bool allow_;
  Json result_;
  // One slot serves all levels: a nested object overwrites it, but the outer object's next value
  // is preceded by its own key event, which sets it again.
  Json* slot_ = nullptr;
  std::vector<Level> levels_;
};

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text, bool allow_exceptions) {
  Builder b(allow_exceptions);
  try {
    // The final true makes text after the value an error. Without exceptions, failure is reported
    // as a discarded value, which the caller must test for.
    if (!Json::sax_parse(text, &b, Json::input_format_t::json, true)) return Json(Json::value_t::discarded);
  } catch (const TooDeep&) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    // Uses id 101, that of a syntax error, so callers handle excessive nesting like other
    // malformed text.
    throw nlohmann::json::parse_error::create(
        101, 0, fmt::format("syntax error: nested deeper than {} levels", MAX_JSON_DEPTH), nullptr);
  }
  return b.take();
}

std::string dump(const nlohmann::ordered_json& j, const DumpOptions& opt) {
  Writer w(opt);
  w.value(j, 0);
  return w.take();
}

}  // namespace kestrix::util
