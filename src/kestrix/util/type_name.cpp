/*
 * Turns a std::type_info into readable text: the ABI demangler supplies the full name, and a scan
 * over that text cuts off the namespaces for the short form.
 */
#include "kestrix/util/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace kestrix::util {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so the owner must release it with std::free, not
  // delete.
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

std::string short_type_name(const std::type_info& type) {
  const std::string full = type_name(type);
  const std::string_view name = full;
  std::size_t start = 0;
  int depth = 0;
  // Only a "::" at depth 0 moves start: for "a::B<c::D>" it stops at 3, giving "B<c::D>".
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    else if (name[i] == '>') --depth;
    else if (depth == 0 && name.substr(i, 2) == "::") start = i + 2;
  }
  return std::string(name.substr(start));
}

}  // namespace kestrix::util
