// The health report's last.json on any text: read with the nesting limit, then shown as the
// window shows the last report. No crash; a record that is no report is refused with an
// exception the window catches.
#include <stdexcept>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/util/json.hpp"

using kestrix::fuzz::check;
namespace health = kestrix::health;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  health::HealthReport rep = health::previous_from_text(kestrix::fuzz::text(data, size));
  check(rep.is_object(), "a previous report that is no object");
  (void)kestrix::util::dump(rep);
  try {
    (void)health::to_text(rep);
    (void)health::full_text(rep);
  } catch (const std::exception&) {
  }
  return 0;
}
