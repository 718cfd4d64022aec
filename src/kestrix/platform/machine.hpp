// Facts of the PC that the anonymous usage count reads: the machine's identity and the
// operating system's name and version; and the cores the program may run on, which the export
// sizes its threads by.
//
// Any thread may call these; they only read files and uname.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

// The files that hold the machine's identity, in the order they are tried.
std::vector<std::filesystem::path> machine_id_files();
// The first line, trimmed, of the first of `files` that gives a non-empty one; "" on any
// failure.
std::string machine_id(const std::vector<std::filesystem::path>& files = machine_id_files());

// "<system> <release> (<PRETTY_NAME>)" of uname and /etc/os-release (else /usr/lib/os-release,
// else "Linux"), cut to its first 80 characters, never inside a UTF-8 sequence.
std::string os_text();
// The same text from given parts; os_release is the text of an os-release file.
std::string os_text_from(std::string_view system, std::string_view release, std::string_view os_release);
// PRETTY_NAME of an os-release text with its shell quoting removed; "Linux" when absent or empty.
std::string pretty_name(std::string_view os_release);

// The cores this process may run on: those of its CPU affinity (a machine's cores given to a
// container or by taskset), else those the system has online; at least 1.
int usable_cores();

}  // namespace kestrix::platform
