// Reading the histories of the stocks an export writes in full ahead of the export's thread.
#include <algorithm>
#include <utility>

#include "kestrix/adjust/adjust.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {

CheckedHistory checked_history(const bars::BarFrame& raw, const corpactions::ExDateFactors& events) {
  if (raw.empty()) return std::nullopt;
  return quality::check(adjust::apply(raw, events));
}

ReadAhead::ReadAhead(const std::filesystem::path& db, std::vector<std::string> series, std::vector<Job> jobs,
                     int threads, std::string_view x)
    : series_(std::move(series)), jobs_(std::move(jobs)), slots_(jobs_.size()) {
  const auto n = static_cast<std::size_t>(std::max(1, threads));
  window_ = n * AHEAD_PER_READER;
  // Every connection opens here, so that a database that cannot be read fails the constructor.
  for (std::size_t i = 0; i < n; ++i) readers_.push_back(std::make_unique<store::BarReader>(db));
  const std::string prefix = util::ascii_lower(x) + "-rd_";
  for (std::size_t i = 0; i < n; ++i)
    threads_.emplace_back([this, i, name = prefix + std::to_string(i)] {
      logging::set_thread_name(name);
      read(*readers_[i]);
    });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ReadAhead::read(store::BarReader& reader) {
  for (;;) {
    std::size_t j = 0;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stop_ || (claimed_ < jobs_.size() && claimed_ < taken_ + window_); });
      if (stop_) return;
      j = claimed_++;
    }
    Slot got;
    try {
      got.value = checked_history(reader.bars_for(jobs_[j].pieces, series_), jobs_[j].events);
    } catch (...) {
      got.error = std::current_exception();
    }
    got.ready = true;
    {
      std::lock_guard lock(mu_);
      slots_[j] = std::move(got);
    }
    done_cv_.notify_all();
  }
}

bool ReadAhead::take(std::size_t index, CheckedHistory& out) {
  std::unique_lock lock(mu_);
  // Jobs before index were not asked for (the export's thread had no use for them).
  while (taken_ < jobs_.size() && jobs_[taken_].index < index) slots_[taken_++] = Slot{};
  claimed_ = std::max(claimed_, taken_);
  work_cv_.notify_all();
  if (taken_ == jobs_.size() || jobs_[taken_].index != index) return false;
  const std::size_t j = taken_;
  done_cv_.wait(lock, [&] { return slots_[j].ready; });
  Slot slot = std::move(slots_[j]);
  slots_[j] = Slot{};
  ++taken_;
  lock.unlock();
  work_cv_.notify_one();  // one more job may be claimed: one reader is enough to wake
  if (slot.error) std::rethrow_exception(slot.error);
  out = std::move(slot.value);
  return true;
}

}  // namespace kestrix::pipeline
