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
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exporters/metastock.hpp"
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
// (EBUSY, as for a file held open by another program) and sleeps are recorded.
class FakeOps : public FileOps {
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

  void rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename " + from.filename().string() + " " + to.filename().string());
    if (refuse_rename.count(from.filename().string()))
      throw std::system_error(rename_error, std::generic_category(), "refused rename " + from.string());
    if (fail_rename_back.count(from.filename().string()))
      throw std::system_error(EBUSY, std::generic_category(), "refused rename " + from.string());
    FileOps::rename(from, to);
  }
  void remove(const fs::path& p) override {
    calls.push_back("remove " + p.filename().string());
    if (auto it = refuse_remove.find(p.filename().string()); it != refuse_remove.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      throw std::system_error(EBUSY, std::generic_category(), "refused delete " + p.string());
    }
    FileOps::remove(p);
  }
  bool writable(const fs::path& p) override {
    if (read_only.count(p.filename().string())) return false;
    return FileOps::writable(p);
  }
  void make_writable(const fs::path& p) override {
    calls.push_back("chmod " + p.filename().string());
    FileOps::make_writable(p);
    read_only.erase(p.filename().string());
  }
  bool mount_root(const fs::path& folder) override { return mount_roots.count(folder.filename().string()) > 0; }
  bool read_only_mount(const fs::path& p) override { return read_only_mounts.count(p.filename().string()) > 0; }
  void sleep(double seconds) override { sleeps.push_back(seconds); }
};

}  // namespace kestrix::exporters::metastock::testing
