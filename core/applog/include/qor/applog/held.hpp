#pragma once
// Lines written in batches instead of one system call each: held in a
// bounded buffer and handed, in the order held, to a write function by a
// thread of their own a short while after the first of a batch came, by
// `flush`, and when the holder goes. A line that fills the buffer is
// written at once, with every line before it, by the thread that held it:
// under a flood the loggers wait for the disk, nothing is dropped, and the
// memory held stays within the capacity (plus one line a logging thread).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/clock/wait.hpp"

namespace qor_applog {

struct HeldOptions {
  // How long the first line held waits for others to join its batch.
  std::chrono::nanoseconds every = std::chrono::milliseconds(100);
  // The most bytes held before the holder writes them itself.
  std::size_t capacity = 256 * 1024;
};

class HeldLines {
 public:
  // Given each batch, in order, one batch at a time; it may change the
  // lines it is given.
  using Write = std::function<void(std::vector<std::string>& lines)>;

  // Starts the writer thread ("qor-log-writer"), whose waits run on `clock`.
  HeldLines(qor_clock::SharedClock clock, Write write, HeldOptions options = {});
  // Writes every line still held, then ends the thread.
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  void hold(std::string line);
  // Writes every line held so far before it returns. Called from inside
  // the write function (a line logged while writing), it returns at once
  // and the line waits for the next batch.
  void flush();
  // No line is held or being written.
  bool idle() const { return pending_.load(std::memory_order_acquire) == 0; }

 private:
  void run();

  Write write_;
  HeldOptions options_;
  // Its mutex guards `lines_`, `bytes_` and `stopping_`.
  qor_clock::ClockWait wait_;
  std::condition_variable ready_;  // a first line held, or stopping
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  // Lines held and not yet written out.
  std::atomic<std::size_t> pending_{0};
  // Held while a batch is taken and written, so batches leave in order.
  std::mutex write_mu_;
  // Under `write_mu_`: an empty list with the room of the last batch.
  std::vector<std::string> spare_;
  std::thread thread_;
};

}  // namespace qor_applog
