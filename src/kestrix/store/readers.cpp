#include "kestrix/store/readers.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace kestrix::readers {

namespace fs = std::filesystem;

namespace {

struct Turns {
  int readings = 0;
  int replacing = 0;
};

// Process-wide. Never destroyed: a reader may end during exit.
struct Registry {
  std::mutex mu;
  std::condition_variable ended;    // a reading ended
  std::map<std::string, Turns> by;  // guarded by mu; an entry goes when both counts are 0
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::string key_of(const fs::path& db) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(db, ec);
  if (ec) p = fs::absolute(db, ec);
  return p.lexically_normal().string();
}

void drop_if_unused(Registry& r, const std::string& key) {
  const auto it = r.by.find(key);
  if (it != r.by.end() && it->second.readings == 0 && it->second.replacing == 0) r.by.erase(it);
}

}  // namespace

Reading::Reading(const fs::path& db) {
  std::string key = key_of(db);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Turns& t = r.by[key];
  if (t.replacing > 0) return;
  ++t.readings;
  key_ = std::move(key);
}

Reading::~Reading() {
  if (key_.empty()) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    --r.by[key_].readings;
    drop_if_unused(r, key_);
  }
  r.ended.notify_all();
}

Replacing::Replacing(const fs::path& db, std::chrono::milliseconds wait) : key_(key_of(db)) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  ++r.by[key_].replacing;
  // The entry stays while this hold lives, so the reference does too.
  const Turns& t = r.by[key_];
  still_read_ = !r.ended.wait_for(lock, wait, [&] { return t.readings == 0; });
}

Replacing::~Replacing() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  --r.by[key_].replacing;
  drop_if_unused(r, key_);
}

}  // namespace kestrix::readers
