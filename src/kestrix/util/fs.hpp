// Whole-file reading and atomic replacement.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrix::util {

// The whole file as bytes. Throws std::runtime_error naming the path and the OS error.
std::string read_file(const std::filesystem::path& path);

// Replaces path with bytes so that readers see either the old file or the whole new one:
// writes a uniquely named temporary file in the same folder, flushes and fsyncs it, renames
// it over path and syncs the folder. On any failure the temporary file is removed, the old
// file is left as it was, and std::runtime_error names the path and the OS error.
// A replaced file keeps its permission bits; a new file gets the usual 0666 less the umask.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A new folder only this user may enter (mode 0700), made with mkdtemp under the system
// temp folder ($TMPDIR when it names an absolute path, else /tmp), named "<prefix>XXXXXX".
// Throws std::invalid_argument when prefix holds a '/', std::runtime_error on OS errors.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// Test seam: while set, write_file_atomic asks the hook before each step ("open", "write",
// "fsync", "rename"); a non-zero return makes that step fail with that errno value.
// Pass an empty function to remove it. Safe to call from any thread.
using FsFaultHook = std::function<int(std::string_view step)>;
void set_fs_fault_hook(FsFaultHook hook);

}  // namespace kestrix::util
