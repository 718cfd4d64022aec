#include "kestrix/util/json.hpp"

namespace kestrix::util {

std::string dump(const nlohmann::ordered_json&, const DumpOptions&) { return {}; }

}  // namespace kestrix::util
