// How a failed expectation prints a health finding: all five fields on one line.
#pragma once

#include <fmt/format.h>

#include <ostream>

#include "kestrix/health/health.hpp"

namespace kestrix::health {

inline void PrintTo(const HealthFinding& f, std::ostream* os) {
  *os << fmt::format("{{{} | {} | {} | {} | {}}}", f.section, f.level, f.title, f.detail, f.fix);
}

}  // namespace kestrix::health
