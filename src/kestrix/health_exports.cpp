// The checks of the exported files. Not filled in yet: they add no finding.
#include "kestrix/health.hpp"

namespace kestrix::health {

void Exchange::check_folders(const std::vector<std::string>&) {}
void Exchange::check_export_state() {}
void Exchange::check_samples(const std::vector<std::string>&) {}
void Exchange::check_actions(const std::vector<std::string>&) {}

}  // namespace kestrix::health
