#pragma once
// GTK's main loop as the application loop: an exit request, from any
// thread, records the code and ends the loop on the main thread.

#include <atomic>
#include <memory>

#include "qor/engine/host/process_end.hpp"
#include "qor/engine/host/shell.hpp"

namespace qor_desktop {

class GtkLoop final : public qor_engine::host::AppExit {
 public:
  // False when there is no display to run on.
  static bool init();
  explicit GtkLoop(std::shared_ptr<qor_engine::host::ProcessEnd> end) : end_(std::move(end)) {}
  void request_exit(int code) override;
  // Runs until an exit request; gives the asked code.
  int run();

 private:
  std::shared_ptr<qor_engine::host::ProcessEnd> end_;
  std::atomic<bool> asked_{false};
};

}  // namespace qor_desktop
