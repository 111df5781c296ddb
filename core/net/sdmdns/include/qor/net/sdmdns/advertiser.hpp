#pragma once
// Announces this computer's node on the local network as one DNS-SD service
// whose names and tags change at each UTC midnight, from a thread of its own
// ("qor-mdns") that re-registers the record when they change.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/mdns/daemon.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::sdmdns {

struct MdnsAdvertiseConfig {
  std::vector<addrbook::SocketAddr> addrs;
  qor_clock::SharedClock clock;
  qor_record::ids::FamilyId family;
  qor_record::ids::DeviceId device;
  std::uint16_t port = 0;
  qor_record::state::Role role = qor_record::state::Role::viewer;
};

enum class Command : std::uint8_t { Stop };

// The command channel: unbounded, one receiver. The receiver waits on the
// configuration's clock, so tests move time by hand.
class CommandChannel;

using DaemonFactory =
    std::function<std::expected<std::unique_ptr<qor_mdns::Daemon>, qor_mdns::MdnsError>()>;

class MdnsAdvertiser {
 public:
  // Never fails: a thread that cannot start or a daemon that cannot be made
  // is logged once and leaves the computer unannounced.
  static MdnsAdvertiser start(MdnsAdvertiseConfig config, bool flag);
  // The same with another daemon (tests put a fake here).
  static MdnsAdvertiser start(MdnsAdvertiseConfig config, bool flag, DaemonFactory make_daemon);

  MdnsAdvertiser(MdnsAdvertiser&&) noexcept = default;
  MdnsAdvertiser& operator=(MdnsAdvertiser&&) = delete;
  ~MdnsAdvertiser();

  bool is_registered() const;
  // Stops the thread and waits for it; later calls return at once.
  void stop_and_join();

 private:
  MdnsAdvertiser() = default;

  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<std::atomic<bool>> registered_;
  std::optional<std::thread> thread_;
};

}  // namespace qor_net::sdmdns
