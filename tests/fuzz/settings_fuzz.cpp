// The settings loader on any file: what parses as a JSON object becomes a settings record,
// and the record saves as JSON text.
#include "fuzz/fuzz_check.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/util/json.hpp"

using kestrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto j = kestrix::util::parse_json(kestrix::fuzz::text(data, size), false);
  if (j.is_discarded() || !j.is_object()) return 0;
  const auto s = kestrix::config::Settings::from_json(j);
  kestrix::util::DumpOptions opt;
  opt.indent = 2;
  const std::string saved = kestrix::util::dump(s.to_json(), opt);
  const auto again = kestrix::util::parse_json(saved, false);
  check(!again.is_discarded(), "saved settings are no JSON");
  (void)kestrix::config::Settings::from_json(again);
  return 0;
}
