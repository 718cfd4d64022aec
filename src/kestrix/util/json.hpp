// Our JSON writer: prints exactly the text of the common scripting standard library's
// dumps(), so files written here are byte-identical to the ones users already have.
// Parsing is nlohmann::ordered_json's job, always through parse_json below, which bounds the
// nesting so that no text can exhaust the stack of the code that walks, copies or prints
// the value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrix::util {

// Arrays and objects nested deeper than this make a text invalid JSON.
inline constexpr int MAX_JSON_DEPTH = 128;

// Parses JSON text as nlohmann::ordered_json::parse does, except that nesting deeper than
// MAX_JSON_DEPTH is a parse error like any other. With allow_exceptions, invalid text throws
// nlohmann::json::parse_error; without, it gives a discarded value (is_discarded()).
nlohmann::ordered_json parse_json(std::string_view text, bool allow_exceptions = true);

// Adds key: value at the end of an object without looking for the key first: for a caller
// that knows its keys are distinct, n members cost n steps, not the n² of operator[].
inline void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value) {
  object.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(std::move(key), std::move(value));
}

struct DumpOptions {
  int indent = -1;           // < 0: all on one line; N >= 0: newline + N spaces per level
  bool sort_keys = false;    // members by code point of the key, else insertion order
  bool ensure_ascii = true;  // non-ASCII as lower-case \uXXXX, surrogate pairs above U+FFFF
  bool compact = false;      // separators "," and ":" instead of ", " and ": "
};

// Floats print as float_text ("1.0", "1e-05"); NaN as NaN, infinities as Infinity and
// -Infinity. Strings must be UTF-8; an invalid byte prints as U+FFFD.
std::string dump(const nlohmann::ordered_json& j, const DumpOptions& opt = {});

}  // namespace kestrix::util
