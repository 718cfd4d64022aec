// The health run. Not filled in yet.
#include <stdexcept>

#include "kestrix/health.hpp"

namespace kestrix::health {

HealthExchangeInfo Exchange::run() { throw std::logic_error("The health run is not in this build"); }

HealthReport run(const config::Settings&, const RunOptions&) {
  throw std::logic_error("The health run is not in this build");
}

}  // namespace kestrix::health
