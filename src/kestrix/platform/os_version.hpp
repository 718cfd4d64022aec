// The operating system's name and version as one line of text, for reports and the support file.
#pragma once

#include <string>

namespace kestrix::platform {

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), read with pretty_name; "Linux"
// when neither file can be read or names one.
std::string os_version_text();

}  // namespace kestrix::platform
