/*
 * Runs the advertising thread's work: each pass derives the day's names and tags from the wall
 * clock, replaces the registered record if they differ, then sleeps on the command channel until
 * the next midnight or a retry. Any wake other than a timeout ends the loop, which withdraws the
 * record and shuts the daemon down. Waits for the daemon's answers are bounded, so a silent one
 * can't hold the thread for good.
 */
#include "loop.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "channel.hpp"
#include "qor/applog/event.hpp"
#include "qor/net/addrbook/mdns_record.hpp"

namespace qor_net::sdmdns {

namespace {

constexpr std::string_view kServiceType = "_qorhome._udp.local.";

// What the daemon currently holds for us. The first three fields are compared with each new pass;
// full_name is the name the daemon returned, which unregister needs.
struct Registration {
  std::string instance;
  addrbook::TxtPairs txt;
  std::uint16_t port = 0;
  std::string full_name;
};

qor_clock::MonoTime deadline_after(const qor_clock::Clock& clock, std::uint64_t ms) {
  return clock.monotonic().saturating_add(std::chrono::milliseconds(ms));
}

void take_away(qor_mdns::Daemon& daemon, const qor_clock::Clock& clock, const Registration& held) {
  // Counted from before the request, so an answer's wait never starts late.
  const qor_clock::MonoTime deadline = deadline_after(clock, kAnswerWaitMs);
  auto pending = daemon.unregister(held.full_name);
  if (!pending) {
    qor_applog::warn(kTarget, "mDNS: could not take the old record away",
                     {qor_applog::display("error", pending.error().message())});
    return;
  }
  // Whatever it answers, or if it stays silent, the loop goes on.
  (*pending)->wait_until(deadline);
}

}  // namespace

void run_advertising(const MdnsAdvertiseConfig& config, const DaemonFactory& make_daemon,
                     CommandChannel& commands, const std::atomic<bool>& flag,
                     std::atomic<bool>& registered) {
  const qor_clock::Clock& clock = *config.clock;
  auto made = make_daemon();
  if (!made) {
    qor_applog::warn(kTarget, "mDNS advertising did not start: no mDNS socket could be opened",
                     {qor_applog::display("error", made.error().message())});
    return;
  }
  qor_mdns::Daemon& daemon = **made;
  // Empty whenever no record stands: before the first success and after a refused attempt, so the
  // next pass registers without withdrawing anything.
  std::optional<Registration> held;

  for (;;) {
    // The wait is counted from the moment the wall time is read, so the
    // pass after a day boundary starts on the new day.
    const qor_clock::MonoTime pass_start = clock.monotonic();
    const std::uint64_t now = clock.wall_ms();
    std::string instance = addrbook::mdns_instance_name(config.device, now);
    addrbook::TxtPairs txt = addrbook::mdns_txt(config.family, config.device, config.role,
                                                flag.load(), config.addrs, now);
    // At one millisecond before midnight this gives 1, at noon 43,200,000. A failed registration
    // below replaces it with the shorter retry wait.
    std::uint64_t wait_ms = ms_to_next_utc_day(now);

    const bool unchanged =
        held && held->port == config.port && held->instance == instance && held->txt == txt;
    if (!unchanged) {
      if (held) {
        // The old record goes before the new one is made. If the withdrawal fails, the new day is
        // registered all the same.
        take_away(daemon, clock, *held);
        held.reset();
      }
      const std::string host = instance + ".local.";
      auto record = daemon.make_record(kServiceType, instance, host, config.port, txt);
      auto full =
          record ? daemon.register_record(std::move(*record))
                 : std::expected<std::string, qor_mdns::MdnsError>(std::unexpected(record.error()));
      if (!full) {
        qor_applog::warn(kTarget, "mDNS: registration failed; will retry",
                         {qor_applog::display("error", full.error().message())});
        registered.store(false, std::memory_order_release);
        wait_ms = kRetryMs;
      } else {
        qor_applog::info(
            kTarget, "mDNS: registered _qorhome._udp",
            {qor_applog::text("instance", instance), qor_applog::num("port", config.port)});
        // instance and txt are moved from here, so the log call above has to come first.
        held = Registration{std::move(instance), std::move(txt), config.port, std::move(*full)};
        registered.store(true, std::memory_order_release);
      }
    }

    Command command;
    const qor_clock::MonoTime deadline =
        pass_start.saturating_add(std::chrono::milliseconds(wait_ms));
    if (commands.receive_until(deadline, command) != CommandChannel::Got::timeout) break;
  }

  if (held) take_away(daemon, clock, *held);
  registered.store(false, std::memory_order_release);
  // A fresh deadline, so a silent daemon can cost the stop two seconds for the record and two more
  // for the shutdown.
  const qor_clock::MonoTime deadline = deadline_after(clock, kAnswerWaitMs);
  if (auto pending = daemon.shutdown()) (*pending)->wait_until(deadline);
}

}  // namespace qor_net::sdmdns
