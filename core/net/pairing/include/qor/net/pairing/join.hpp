#pragma once
// The joining side of pairing: a device that read a Photo home's pairing
// link dials it on the pairing protocol (never through a relay), proves the
// link's secret, shows the same four digits, passes its user's answers on
// while the Photo home's user decides, and takes the welcome that makes it
// a member. It binds nothing and writes nothing: the caller gives it a bound
// endpoint, listens to its events, sends its user's commands and turns the
// result into the device's record (`Joined::into_record`).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/endpoint.hpp"

namespace qor_net::pairing {

// How long the Photo home has for PairAnswer, and then for PairWaiting.
inline constexpr std::chrono::seconds kAnswerWait{30};
// How long the Photo home's user may take (the Photo home gives up first,
// at 300 s, and says so).
inline constexpr std::chrono::seconds kDecisionWait{330};
// How long a last word of the Photo home is awaited after a PairRole that
// could not be sent.
inline constexpr std::chrono::seconds kLastWordWait{2};
// Late dials: how often the address source is asked, and how long nothing
// may be running or new before the join gives up.
inline constexpr std::chrono::milliseconds kSourceTick{100};
inline constexpr std::chrono::milliseconds kIdleLimit{1000};
// The most characters of this device's name the Photo home is sent.
inline constexpr std::size_t kWireNameChars = 64;

// This device as PairJoin describes it.
struct JoinRequest {
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> clock_ms;
  std::string device_name;
  std::string model;
  std::optional<std::string> owner;
  std::optional<std::string> maker;
  std::uint8_t kind = 1;  // 0 a phone, 1 a computer
  std::uint8_t platform = 0;
};

struct JoinEvent {
  // Before the first dial.
  struct Dialling {
    bool operator==(const Dialling&) const = default;
  };
  // The Photo home waits for its user; `code` is the number to compare.
  struct Waiting {
    std::string home_name;
    std::string family_name;
    std::optional<std::uint64_t> library_bytes;
    std::uint16_t code = 0;
    bool operator==(const Waiting&) const = default;
  };
  // PairDone went out and the connection was closed.
  struct Welcomed {
    bool operator==(const Welcomed&) const = default;
  };
  std::variant<Dialling, Waiting, Welcomed> what;
  bool operator==(const JoinEvent&) const = default;
};

// The user's answer while the Photo home waits: a role code 0 to 4 or 7
// proposes that role (sent as PairRole with code + 1), 5 says the numbers
// differ, 6 and any other value cancel.
using JoinCommand = std::uint8_t;
inline constexpr JoinCommand kNumbersDiffer = 5;
inline constexpr JoinCommand kCancel = 6;

// More addresses of the Photo home, asked for every 100 ms while dialling.
using AddressSource = std::function<std::vector<addrbook::SocketAddr>()>;

// Unbounded channels: events are never waited for, commands wait until
// the join reads them.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

struct JoinInputs {
  qor_quic::Endpoint endpoint;
  // The join's waits run on it.
  qor_clock::SharedClock clock;
  qor_crypto::qr::PairingLink link;
  DeviceId me{};
  std::array<std::uint8_t, 32> box_key{};
  JoinRequest request;
  // Further candidates; those without an address are skipped.
  std::vector<std::optional<addrbook::SocketAddr>> more_addrs;
  AddressSource source;  // may be empty
  // The library lies on a FAT32 volume.
  bool no_big_files = false;
  qor_async::mpsc::Sender<JoinEvent> events;
  qor_async::mpsc::Receiver<JoinCommand> commands;
};

// Dials the Photo home once over every candidate, without a relay;
// NotAnswered with the dial's error text on failure.
qor_async::asio::awaitable<std::expected<qor_quic::Connection, JoinError>> dial_home(
    qor_quic::Endpoint endpoint, qor_clock::SharedClock clock, DeviceId home,
    std::vector<addrbook::SocketAddr> candidates);

// Dials while the source brings new addresses: each new address starts one
// more dial over all known ones, the first to connect wins and the others
// are dropped; with nothing running and nothing new for 1 s, the last
// failure is the answer.
qor_async::asio::awaitable<std::expected<qor_quic::Connection, JoinError>> dial_home_late(
    qor_quic::Endpoint endpoint, qor_clock::SharedClock clock, DeviceId home,
    std::vector<addrbook::SocketAddr> candidates, AddressSource source);

// The whole join; cancelling it drops its connection and dials.
qor_async::asio::awaitable<std::expected<Joined, JoinError>> join_full(JoinInputs in);

// The addresses of a link as the address book writes them.
std::vector<addrbook::SocketAddr> link_addrs(const qor_crypto::qr::PairingLink& link);

}  // namespace qor_net::pairing
