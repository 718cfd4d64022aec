// Files in tests: a private temporary folder, and a whole file read as bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrix/util/fs.hpp"

namespace kestrix::testing {

// The whole file, byte for byte; "" when it does not exist or cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private temporary folder for one test, removed with everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrix-test-") : path_(util::make_private_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrix::testing
