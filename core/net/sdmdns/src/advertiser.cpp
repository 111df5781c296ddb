/*
 * Starts the thread that runs the advertising loop and stops it again. The object and the thread
 * share the command channel and two atomics through shared pointers; the thread reports through
 * one atomic, and Stop travels through the channel. Stopping sends first and joins second, because
 * the join ends only once the loop has read the command.
 */
#include "qor/net/sdmdns/advertiser.hpp"

#include <pthread.h>

#include <chrono>
#include <string>
#include <system_error>

#include "channel.hpp"
#include "loop.hpp"
#include "qor/applog/event.hpp"
#include "qor/net/addrbook/mdns_record.hpp"

namespace qor_net::sdmdns {

namespace {}

MdnsAdvertiser MdnsAdvertiser::start(MdnsAdvertiseConfig config, bool flag) {
  auto clock = config.clock;
  return start(std::move(config), flag, [clock] { return qor_mdns::open_daemon(clock); });
}

MdnsAdvertiser MdnsAdvertiser::start(MdnsAdvertiseConfig config, bool flag,
                                     DaemonFactory make_daemon) {
  MdnsAdvertiser adv;
  adv.commands_ = std::make_shared<CommandChannel>(config.clock);
  adv.flag_ = std::make_shared<std::atomic<bool>>(flag);
  adv.registered_ = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread gets its own shared pointers and never a pointer to adv, so the advertiser can be
    // moved while the loop runs.
    adv.thread_.emplace([config = std::move(config), make_daemon = std::move(make_daemon),
                         commands = adv.commands_, flag = adv.flag_,
                         registered = adv.registered_]() mutable {
      ::pthread_setname_np(::pthread_self(), "qor-mdns");
      run_advertising(config, make_daemon, *commands, *flag, *registered);
      commands->close_receiver();
    });
  } catch (const std::system_error& e) {
    qor_applog::warn(
        kTarget,
        "could not start the mDNS advertising thread; this computer will not be found by mDNS",
        {qor_applog::display("error", e.what())});
    // No thread will read the channel, so it is closed here and a later Stop is turned away
    // instead of queued.
    adv.commands_->close_receiver();
  }
  return adv;
}

MdnsAdvertiser::~MdnsAdvertiser() {
  if (commands_) stop_and_join();
}

bool MdnsAdvertiser::is_registered() const {
  return registered_ && registered_->load(std::memory_order_acquire);
}

void MdnsAdvertiser::stop_and_join() {
  if (!commands_) return;          // moved from
  commands_->send(Command::Stop);  // a receiver already gone is no error
  if (thread_) {
    std::thread t = std::move(*thread_);
    thread_.reset();
    if (t.joinable()) t.join();
  }
}

}  // namespace qor_net::sdmdns
