// A small pool of named worker threads for one step of a run.
//
// Tasks start in submission order on a fixed set of threads; the owner takes their outcomes in
// the order in which they complete. shutdown() drops the tasks that have not started yet, waits
// for the running ones and joins every thread; the destructor does the same.
//
// Threads: submit, next and shutdown are for the owning thread only. Tasks run on the pool's
// threads, each named "<prefix>_<n>" (n from 0) through logging::set_thread_name, so that log
// lines written by a task carry the exchange tag of the prefix.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrix/logging.hpp"

namespace kestrix::pipeline {

template <class R>
class CompletionPool {
 public:
  // What one task left: its value, or the error it raised.
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };

  // REQUIRES: threads >= 1.
  CompletionPool(int threads, std::string name_prefix) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      std::string name = name_prefix + "_" + std::to_string(i);
      threads_.emplace_back([this, name = std::move(name)] { work(name); });
    }
  }
  ~CompletionPool() { shutdown(); }
  CompletionPool(const CompletionPool&) = delete;
  CompletionPool& operator=(const CompletionPool&) = delete;

  void submit(std::function<R()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      ++outstanding_;
    }
    work_cv_.notify_one();
  }

  // Tasks submitted whose outcome has not been taken yet (dropped tasks excluded).
  std::size_t outstanding() const {
    std::lock_guard lock(mu_);
    return outstanding_;
  }

  // The next outcome in completion order; blocks until one is there.
  // REQUIRES: outstanding() > 0 and shutdown() not called.
  Outcome next() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return !done_.empty(); });
    Outcome out = std::move(done_.front());
    done_.pop_front();
    --outstanding_;
    return out;
  }

  // The next outcome in completion order, or nothing when none came within `seconds`.
  // REQUIRES: as next().
  std::optional<Outcome> next_for(double seconds) {
    std::unique_lock lock(mu_);
    if (!done_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                           [this] { return !done_.empty(); }))
      return std::nullopt;
    Outcome out = std::move(done_.front());
    done_.pop_front();
    --outstanding_;
    return out;
  }

  // Drops the tasks not yet started, waits for the running ones and joins every thread.
  // Idempotent.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      outstanding_ -= queue_.size();
      queue_.clear();
    }
    work_cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void work(const std::string& name) {
    logging::set_thread_name(name);
    for (;;) {
      std::function<R()> task;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      Outcome out;
      try {
        out.value.emplace(task());
      } catch (...) {
        out.error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        done_.push_back(std::move(out));
      }
      done_cv_.notify_one();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a task was queued, or the pool is closing
  std::condition_variable done_cv_;   // an outcome was added
  std::deque<std::function<R()>> queue_;  // guarded by mu_: tasks not started
  std::deque<Outcome> done_;              // guarded by mu_: outcomes not taken
  std::size_t outstanding_ = 0;           // guarded by mu_
  bool closing_ = false;                  // guarded by mu_
  std::vector<std::thread> threads_;      // owner thread only
};

// Threads that join the owning thread on one batch of work at a time: run(fn) calls fn once on
// every helper and once on the owner, and returns when every call has returned. Started once
// and kept, for work cut into many short batches that would otherwise start threads each time.
// Helpers the system refuses to start are left out. fn must not throw.
//
// Threads: run and the destructor are for the owning thread only. Helpers are named "<name>".
class BatchHelpers {
 public:
  BatchHelpers(int helpers, const std::string& name) {
    for (int i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this, name] { work(name); });
      } catch (const std::system_error&) {  // no more threads: the others take their share
        break;
      }
    }
  }
  ~BatchHelpers() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    start_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  BatchHelpers(const BatchHelpers&) = delete;
  BatchHelpers& operator=(const BatchHelpers&) = delete;

  void run(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu_);
      fn_ = &fn;
      ++batch_;
      busy_ = threads_.size();
    }
    start_cv_.notify_all();
    fn();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return busy_ == 0; });
    fn_ = nullptr;
  }

 private:
  void work(const std::string& name) {
    logging::set_thread_name(name);
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void()>* fn = nullptr;
      {
        std::unique_lock lock(mu_);
        start_cv_.wait(lock, [&] { return closing_ || batch_ != seen; });
        if (closing_) return;
        seen = batch_;
        fn = fn_;
      }
      (*fn)();
      bool last = false;
      {
        std::lock_guard lock(mu_);
        last = --busy_ == 0;
      }
      if (last) done_cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable start_cv_;            // a batch started, or the helpers are closing
  std::condition_variable done_cv_;             // the last helper ended its part of the batch
  const std::function<void()>* fn_ = nullptr;   // guarded by mu_: the batch's work
  std::uint64_t batch_ = 0;                     // guarded by mu_: batches started
  std::size_t busy_ = 0;                        // guarded by mu_: helpers not done with the batch
  bool closing_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;            // owner thread only
};

}  // namespace kestrix::pipeline
