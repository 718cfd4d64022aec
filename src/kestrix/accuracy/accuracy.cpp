#include "kestrix/accuracy/accuracy.hpp"

#include <fmt/format.h>

#include "kestrix/health/health.hpp"

namespace kestrix::accuracy {

std::string _pct(double r) { return fmt::format("{:+.0f}%", (r - 1.0) * 100.0); }

bool _suspect(double rc, double ro) {
  const auto [lo, hi] = health::JUMP;
  return (rc < lo || rc > hi) && (ro < lo || ro > hi);
}

}  // namespace kestrix::accuracy
