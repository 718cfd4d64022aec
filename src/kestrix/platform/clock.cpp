/*
 * Backs the process-wide Clock with the standard steady and system clocks, and sleeps either
 * plainly or on a stop event.
 */
#include "kestrix/platform/clock.hpp"

#include <thread>

#include "kestrix/util/event.hpp"

namespace kestrix::platform {
namespace {

class RealClock final : public Clock {
 public:
  double monotonic() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }

  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }

  bool sleep(double seconds, util::Event* stop) override {
    if (stop != nullptr && stop->is_set()) return false;
    // Written as a negation so that NaN, too, returns at once instead of reaching the cast.
    if (!(seconds > 0)) return true;
    if (seconds > 1e9) seconds = 1e9;  // keeps the nanosecond count in range
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    if (stop == nullptr) {
      std::this_thread::sleep_for(d);
      return true;
    }
    // wait gives true when the event was set, so the result is turned round.
    return !stop->wait(d);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace kestrix::platform
