// A disk that fills up under the export's writers: while a FullDisk lives, the files that the
// text, NinjaTrader 8 and MetaStock writers write (all through util::disk()) take
// `room` more bytes in all; the write that passes it writes what still fits and then fails
// with ENOSPC, and so does every write after it until a file is cut shorter (its bytes are free
// again, as on a real disk). Writer threads may share it. Given `fills`,
// only the files it names fill it (an export's files, say); other files are written as on a
// disk with room.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "support/fault_disk.hpp"

namespace kestrix::testing {

class FullDisk {
 public:
  explicit FullDisk(std::uint64_t room, std::function<bool(const std::filesystem::path&)> fills = {})
      : fills_(std::move(fills)), left_(room) {
    disk_.room = [this](const std::filesystem::path& path, std::size_t bytes) {
      return !fills_ || fills_(path) ? this->take(bytes) : bytes;
    };
    // A file cut shorter gives its bytes back, as on a real disk.
    disk_.truncate_with = [this](int fd, off_t size, const std::filesystem::path& path) {
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      if (const int rc = disk_.base().truncate(fd, size, path); rc != 0) return rc;
      if (known && st.st_size > size && (!fills_ || fills_(path))) {
        std::lock_guard lock(mu_);
        left_ += static_cast<std::uint64_t>(st.st_size - size);
      }
      return 0;
    };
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

  const std::function<bool(const std::filesystem::path&)> fills_;
  FaultDisk disk_;
  mutable std::mutex mu_;
  std::uint64_t left_;        // GUARDED_BY(mu_)
  std::uint64_t taken_ = 0;  // GUARDED_BY(mu_)
  std::size_t refused_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace kestrix::testing
