// A disk that fills up under the export's writers: while a FullDisk lives, the files that the
// text, NinjaTrader 8 and MetaStock writers write (all through util's one space seam) take
// `room` more bytes in all; the write that passes it writes what still fits and then fails
// with ENOSPC, and so does every write after it. Writer threads may share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "kestrix/util/fs.hpp"

namespace kestrix::testing {

class FullDisk {
 public:
  explicit FullDisk(std::uint64_t room) : left_(room) {
    const auto take = [this](const std::filesystem::path&, std::size_t bytes) { return this->take(bytes); };
    util::set_space_hook(take);
  }
  ~FullDisk() {
    util::set_space_hook({});
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Writes that did not get all their bytes.
  std::size_t refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // Bytes written so far.
  std::uint64_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  std::size_t take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes));
    left_ -= got;
    taken_ += got;
    if (got < bytes) ++refused_;
    return got;
  }

  mutable std::mutex mu_;
  std::uint64_t left_;        // GUARDED_BY(mu_)
  std::uint64_t taken_ = 0;  // GUARDED_BY(mu_)
  std::size_t refused_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace kestrix::testing
