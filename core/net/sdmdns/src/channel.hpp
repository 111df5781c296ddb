#pragma once
// The advertiser's command channel: the engine sends, the "qor-mdns" thread
// waits for a command until a deadline on the configured clock.

#include <deque>
#include <optional>

#include "qor/clock/wait.hpp"
#include "qor/net/sdmdns/advertiser.hpp"

namespace qor_net::sdmdns {

class CommandChannel {
 public:
  explicit CommandChannel(qor_clock::SharedClock clock) : wait_(std::move(clock)) {}

  // False when the receiving end is gone.
  bool send(Command c);
  void close_sender();
  void close_receiver();

  enum class Got : std::uint8_t { command, closed, timeout };
  // The next command, the loss of the sender, or the deadline
  // (MonoTime::max() waits without a limit).
  Got receive_until(qor_clock::MonoTime deadline, Command& out);

 private:
  qor_clock::ClockWait wait_;
  std::deque<Command> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace qor_net::sdmdns
