// Names of C++ types as people read them, for error texts and log lines.
#pragma once

#include <string>
#include <typeinfo>

namespace kestrix::util {

// The demangled name: "kestrix::store::StoreError"; the raw name when it cannot be demangled.
std::string type_name(const std::type_info& type);
// The demangled name without its namespaces: "StoreError"; "::" inside template arguments is
// kept.
std::string short_type_name(const std::type_info& type);

}  // namespace kestrix::util
