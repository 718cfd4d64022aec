// The operating system's name and version as one line of text, for reports and the support file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrix::platform {

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), "Linux" when neither names one.
std::string os_version_text();
// PRETTY_NAME of an os-release text with its quoting removed; "Linux" when absent or empty.
std::string os_version_from(std::string_view os_release);

}  // namespace kestrix::platform
