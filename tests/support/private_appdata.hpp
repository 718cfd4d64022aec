// A settings folder of the test's own: a new temporary folder whose "appdata" is APPDATA while
// the object lives, with the log attached afresh; APPDATA is put back and the folder removed at
// the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kestrix/logging.hpp"

namespace kestrix::testing {

class PrivateAppData {
 public:
  explicit PrivateAppData(const std::string& prefix = "kestrix-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    if (const char* old = getenv("APPDATA")) old_ = old;
    setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    logging::detail::reset_for_tests();
  }
  ~PrivateAppData() {
    logging::detail::reset_for_tests();
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateAppData(const PrivateAppData&) = delete;
  PrivateAppData& operator=(const PrivateAppData&) = delete;

  // The temporary folder (APPDATA is its "appdata").
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

}  // namespace kestrix::testing
