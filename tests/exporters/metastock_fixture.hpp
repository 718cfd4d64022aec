// Shared helpers of the MetaStock tests: a private temporary folder, bars made from a few
// numbers, whole-file bytes, and a file layer that refuses on demand and never sleeps.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::exporters::metastock::testing {

namespace fs = std::filesystem;
using bars::Bars;

using ::kestrix::testing::TempDir;

// n valid trading dates from start on (days 1..28 of each month, weekends ignored).
inline std::vector<std::int64_t> dates(std::size_t n, std::int64_t start = 20000103) {
  std::vector<std::int64_t> out;
  std::int64_t y = start / 10000, m = start / 100 % 100, d = start % 100;
  while (out.size() < n) {
    out.push_back(y * 10000 + m * 100 + d);
    if (++d > 28) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  return out;
}

// Bars on the given dates; prices derived from the position so every bar differs.
inline Bars make_bars(const std::vector<std::int64_t>& d, double base = 100.0) {
  std::vector<double> o, h, l, c;
  std::vector<std::int64_t> v;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double x = base + static_cast<double>(i % 997) * 0.25;
    o.push_back(x);
    h.push_back(x + 1.5);
    l.push_back(x - 1.25);
    c.push_back(x + 0.5);
    v.push_back(static_cast<std::int64_t>(1000 + 37 * i));
  }
  return Bars{d, o, h, l, c, v};
}

inline Bars make_bars(std::size_t n, std::int64_t start = 20000103, double base = 100.0) {
  return make_bars(dates(n, start), base);
}

inline std::string read_bytes(const fs::path& p) { return ::kestrix::testing::read_file(p); }

// Replaces the file by a new one (a truncating rewrite makes ext4 flush, which is slow).
inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  fs::remove(p, ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string hex(const std::string& bytes, std::size_t from, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = from; i < from + n && i < bytes.size(); ++i) {
    if (!out.empty()) out += ' ';
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every file under root (relative path -> bytes).
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !kestrix::testing::in_replaced_daily_set(e.path())) out[fs::relative(e.path(), root).string()] = read_bytes(e.path());
  return out;
}

// The real file system, except that renames and deletions of the listed names are refused
// (EBUSY, as for a file held open by another program) and pauses are recorded, not waited.
// Stands in for util::disk() while it lives.
class FakeOps : public kestrix::testing::FaultDisk {
 public:
  std::set<std::string> refuse_rename;  // file names whose rename (from) is refused
  int rename_error = EBUSY;             // ... with this errno (EROFS: a read-only drive)
  std::map<std::string, int> refuse_remove;  // file name -> refusals left (-1: always)
  std::set<std::string> fail_rename_back;    // probe names that cannot be renamed back
  std::set<std::string> read_only;           // file names the access test reports read-only
  std::set<std::string> mount_roots;         // folder names that are mount roots
  std::set<std::string> read_only_mounts;    // ... of those, the ones mounted read-only
  std::vector<double> sleeps;
  std::vector<std::string> calls;

  int rename(const fs::path& from, const fs::path& to, unsigned flags = 0) override {
    {
      std::lock_guard lock(mu_);
      calls.push_back("rename " + from.filename().string() + " " + to.filename().string());
      if (refuse_rename.count(from.filename().string())) return errno = rename_error, -1;
      if (fail_rename_back.count(from.filename().string())) return errno = EBUSY, -1;
    }
    return FaultDisk::rename(from, to, flags);
  }
  int remove(const fs::path& p) override {
    {
      std::lock_guard lock(mu_);
      calls.push_back("remove " + p.filename().string());
      if (auto it = refuse_remove.find(p.filename().string()); it != refuse_remove.end() && it->second != 0) {
        if (it->second > 0) --it->second;
        return errno = EBUSY, -1;
      }
    }
    return FaultDisk::remove(p);
  }
  int access(const fs::path& p, int mode) override {
    {
      std::lock_guard lock(mu_);
      if ((mode & W_OK) != 0 && read_only.count(p.filename().string())) return errno = EACCES, -1;
    }
    return FaultDisk::access(p, mode);
  }
  int chmod(const fs::path& p, mode_t mode) override {
    std::lock_guard lock(mu_);
    calls.push_back("chmod " + p.filename().string());
    const int rc = FaultDisk::chmod(p, mode);
    read_only.erase(p.filename().string());
    return rc;
  }
  bool mount_root(const fs::path& folder) override {
    std::lock_guard lock(mu_);
    return mount_roots.count(folder.filename().string()) > 0;
  }
  int statfs(const fs::path& p, struct statvfs& out) override {
    const int rc = FaultDisk::statfs(p, out);
    std::lock_guard lock(mu_);
    if (read_only_mounts.count(p.filename().string())) out.f_flag |= ST_RDONLY;
    return rc;
  }
  void pause(double seconds) override {
    std::lock_guard lock(mu_);
    sleeps.push_back(seconds);
  }

 private:
  std::mutex mu_;
};

}  // namespace kestrix::exporters::metastock::testing
