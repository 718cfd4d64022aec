// What an export wrote, as the export benches see it: the regular files of a tree with their
// sizes and modification times before and after a run, the files that are new or changed, and
// the medians of the rounds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace kestrix::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds of one sync() of every file system.
inline double timed_sync() {
  const auto t0 = Clock::now();
  ::sync();
  return seconds_since(t0);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct FileState {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
};
using Snapshot = std::map<std::filesystem::path, FileState>;

// Every regular file below root (none when root is missing), with its size and time.
inline Snapshot snapshot(const std::filesystem::path& root) {
  Snapshot out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    struct stat sb {};
    if (::stat(entry.path().c_str(), &sb) != 0) continue;
    out[entry.path()] = {static_cast<std::uintmax_t>(sb.st_size),
                         static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec};
  }
  return out;
}

// The files of `after` that are new or changed against `before`.
inline std::vector<std::filesystem::path> written_files(const Snapshot& before, const Snapshot& after) {
  std::vector<std::filesystem::path> out;
  for (const auto& [path, now] : after) {
    const auto it = before.find(path);
    if (it == before.end() || now.mtime_ns != it->second.mtime_ns || now.size != it->second.size)
      out.push_back(path);
  }
  return out;
}

}  // namespace kestrix::bench
