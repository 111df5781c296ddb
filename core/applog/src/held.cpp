#include "qor/applog/held.hpp"

#include <pthread.h>

#include <utility>

namespace qor_applog {

namespace {
// Set while this thread runs a write function.
thread_local bool t_writing = false;
// The most list entries kept for the next batch (256 KiB of 32-byte lines).
constexpr std::size_t kSpareLines = 8192;
}  // namespace

HeldLines::HeldLines(qor_clock::SharedClock clock, Write write, HeldOptions options)
    : write_(std::move(write)), options_(options), wait_(std::move(clock)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "qor-log-writer");
    run();
  });
}

HeldLines::~HeldLines() {
  {
    std::lock_guard lock(wait_.mutex());
    stopping_ = true;
  }
  ready_.notify_all();
  wait_.notify_all();
  thread_.join();
  flush();
}

void HeldLines::hold(std::string line) {
  bool full = false;
  {
    std::lock_guard lock(wait_.mutex());
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    pending_.fetch_add(1, std::memory_order_release);
    full = bytes_ >= options_.capacity;
    if (lines_.size() == 1) ready_.notify_one();
  }
  if (full) flush();
}

void HeldLines::flush() {
  if (t_writing) return;
  std::lock_guard write_lock(write_mu_);
  // The room of the last batch is handed to the next one, which would
  // otherwise grow its list afresh line by line.
  std::vector<std::string> batch = std::move(spare_);
  batch.clear();
  {
    std::lock_guard lock(wait_.mutex());
    batch.swap(lines_);
    bytes_ = 0;
  }
  if (batch.empty()) {
    spare_ = std::move(batch);
    return;
  }
  const std::size_t n = batch.size();
  t_writing = true;
  write_(batch);
  t_writing = false;
  pending_.fetch_sub(n, std::memory_order_release);
  batch.clear();
  // Not kept past a burst of very many short lines.
  if (batch.capacity() <= kSpareLines) spare_ = std::move(batch);
}

void HeldLines::run() {
  std::unique_lock lock(wait_.mutex());
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (stopping_) return;
    // The first line of a batch waits a little for the ones behind it.
    wait_.wait_for(lock, options_.every, [&] { return stopping_; });
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace qor_applog
