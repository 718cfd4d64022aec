#include "kestrix/util/folder_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <vector>

#include "kestrix/util/disk.hpp"
#include "kestrix/util/guarded_disk.hpp"

namespace kestrix::util {

namespace fs = std::filesystem;

struct FolderGuard::Held {
  fs::path folder;
  std::string text;  // the folder as written
  std::string norm;  // lexically normal, without a trailing separator
  std::string message;
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> lost{false};

  [[noreturn]] void fail() {
    lost = true;
    throw FolderLost(folder, message);
  }
  void check() {
    if (lost.load(std::memory_order_relaxed)) fail();
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev || st.st_ino != ino) fail();
  }
};

namespace {

// The folders held now. Checks share the lock (each is one stat, and the export's writer
// threads check before every file); only holding and dropping a folder takes it alone. While
// any is held, util::disk() is a GuardedDisk (guarded_disk.hpp), put in place by the first
// hold and taken out by the last drop, both under the lock.
struct Registry {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<FolderGuard::Held>> held;  // guarded by mu
  std::atomic<std::size_t> count{0};                     // held.size(), read without the lock
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string normal_text(const fs::path& p) {
  std::string out = p.lexically_normal().native();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether the path p lies in folder (or is folder), both texts of paths.
bool inside(const std::string& folder, const std::string& p) {
  if (folder.empty() || !p.starts_with(folder)) return false;
  return p.size() == folder.size() || folder.back() == '/' || p[folder.size()] == '/';
}

void drop(const std::shared_ptr<FolderGuard::Held>& h) {
  if (!h) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const std::size_t before = r.held.size();
  std::erase(r.held, h);
  r.count.store(r.held.size(), std::memory_order_release);
  if (before > 0 && r.held.empty()) unguard_disk();
}

}  // namespace

FolderGuard::FolderGuard(fs::path folder, std::string message) : held_(std::make_shared<Held>()) {
  Held& h = *held_;
  h.folder = std::move(folder);
  h.text = h.folder.native();
  h.norm = normal_text(h.folder);
  h.message = std::move(message);
  struct stat st {};
  if (::stat(h.text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw FolderLost(h.folder, h.message);
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.held.empty()) guard_disk();
  r.held.push_back(held_);
  r.count.store(r.held.size(), std::memory_order_release);
}

FolderGuard::~FolderGuard() { drop(held_); }

FolderGuard::FolderGuard(FolderGuard&& o) noexcept = default;

FolderGuard& FolderGuard::operator=(FolderGuard&& o) noexcept {
  if (this != &o) {
    drop(held_);
    held_ = std::move(o.held_);
  }
  return *this;
}

void FolderGuard::check() const {
  if (held_) held_->check();
}

bool FolderGuard::lost() const { return held_ && held_->lost.load(); }

const fs::path& FolderGuard::folder() const {
  static const fs::path none;
  return held_ ? held_->folder : none;
}

bool still_there(const FolderGuard& guard) {
  try {
    guard.check();
    return true;
  } catch (const FolderLost&) {
    return false;
  }
}

namespace {

// Checks every held folder that holds one of the paths, each once.
template <std::size_t N>
void check_held(const fs::path* const (&paths)[N]) {
  Registry& r = registry();
  if (r.count.load(std::memory_order_acquire) == 0) return;
  std::optional<std::string> norm[N];  // made at the first held folder the written path misses
  std::shared_lock lock(r.mu);
  for (const auto& h : r.held) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string& p = paths[i]->native();
      bool in = inside(h->text, p);
      if (!in) {
        if (!norm[i]) norm[i] = normal_text(*paths[i]);
        in = inside(h->norm, *norm[i]);
      }
      if (in) {
        h->check();
        break;
      }
    }
  }
}

}  // namespace

void check_folder_of(const fs::path& path) {
  const fs::path* const paths[] = {&path};
  check_held(paths);
}

void check_folders_of(const fs::path& a, const fs::path& b) {
  const fs::path* const paths[] = {&a, &b};
  check_held(paths);
}

bool make_folders(const fs::path& dir, std::error_code& ec) {
  check_folder_of(dir);
  ec.clear();
  const fs::path target = dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
  std::vector<fs::path> missing;  // from target up to the first level that exists
  for (fs::path at = target; !at.empty(); at = at.parent_path()) {
    std::error_code sec;
    const fs::file_status st = fs::status(at, sec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) {
        ec.assign(at == target ? EEXIST : ENOTDIR, std::generic_category());
        return false;
      }
      break;
    }
    missing.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (disk().make_folder(*it) == 0) continue;
    const int err = errno;
    std::error_code sec;
    if (err == EEXIST && fs::is_directory(*it, sec)) continue;  // made meanwhile by another
    ec.assign(err, std::generic_category());
    return false;
  }
  return !missing.empty();
}

void make_folders(const fs::path& dir) {
  std::error_code ec;
  make_folders(dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directories", dir, ec);
}

}  // namespace kestrix::util
