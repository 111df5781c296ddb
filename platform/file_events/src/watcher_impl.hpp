#pragma once
// The watcher's insides, shared with the tests that hand it a kernel of
// their own.

#include <atomic>
#include <mutex>
#include <thread>

#include "kernel.hpp"
#include "qor/file_events/watcher.hpp"
#include "translator.hpp"
#include "watch_table.hpp"

namespace qor_file_events::detail {

std::expected<Watcher, Error> create_watcher(std::shared_ptr<Kernel> kernel, Handler handler,
                                             Options options);

}  // namespace qor_file_events::detail

namespace qor_file_events {

struct Watcher::Impl {
  Impl(std::shared_ptr<detail::Kernel> k, Handler h, Options o);
  ~Impl();

  std::expected<void, Error> watch(std::string_view path, Mode mode);
  void stop();

  void run();
  // Hands results to the handler, one call at a time.
  void deliver(std::vector<Result>& out);

  std::shared_ptr<detail::Kernel> kernel;
  Handler handler;
  qor_clock::SharedClock clock;
  int fd = -1;
  int stop_fd = -1;  // an eventfd: written once to end the reader

  std::mutex mu;  // the table, the translator and watch calls to the kernel
  detail::WatchTable table;
  detail::Translator translator;
  bool stopped = false;

  std::mutex deliver_mu;
  std::mutex stop_mu;  // one stop at a time
  std::thread reader;
};

}  // namespace qor_file_events
