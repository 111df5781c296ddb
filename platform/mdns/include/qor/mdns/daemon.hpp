#pragma once
// An mDNS responder for one DNS-SD service: what the advertiser needs of it
// and nothing more. The real one owns a UDP socket on port 5353 and a thread
// of its own that answers queries; tests put a fake behind the same
// interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/clock/mono_time.hpp"

namespace qor_mdns {

class MdnsError {
 public:
  enum class Kind : std::uint8_t { socket, bad_record, refused, shut_down };
  MdnsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // "socket", "bad_record", "refused", "shut_down".
  std::string_view code() const;
  std::string_view message() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// A record as the responder publishes it. Made only by `Daemon::make_record`
// (or a fake), so a held one has passed its checks.
struct ServiceRecord {
  std::string service_type;  // "_x._udp.local."
  std::string instance;      // one label, e.g. "qor-abcdefgh"
  std::string host;          // "qor-abcdefgh.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  // The responder adds A records of the host for this computer's addresses.
  bool automatic_addresses = false;
};

// An answer the responder gives later.
class Pending {
 public:
  virtual ~Pending() = default;
  // Waits until the answer came or the monotonic clock reached `deadline`;
  // true when it came.
  virtual bool wait_until(qor_clock::MonoTime deadline) = 0;
};

class Daemon {
 public:
  virtual ~Daemon() = default;
  // The record for a service type, instance, host, no addresses, a port and
  // TXT pairs, with the automatic address mode on.
  virtual std::expected<ServiceRecord, MdnsError> make_record(
      std::string_view service_type, std::string_view instance, std::string_view host,
      std::uint16_t port, std::vector<std::pair<std::string, std::string>> txt) = 0;
  // Publishes the record; gives its full name.
  virtual std::expected<std::string, MdnsError> register_record(ServiceRecord record) = 0;
  // Takes the record of that full name away, with goodbyes.
  virtual std::expected<std::unique_ptr<Pending>, MdnsError> unregister(
      std::string_view full_name) = 0;
  // Takes everything away and stops answering.
  virtual std::expected<std::unique_ptr<Pending>, MdnsError> shutdown() = 0;
};

struct DaemonOptions {
  std::uint16_t port = 5353;
};

// Opens the socket (*:port, address and port shared, joined to 224.0.0.251
// on every multicast interface) and starts the responder's thread; waits run
// on `clock`.
std::expected<std::unique_ptr<Daemon>, MdnsError> open_daemon(qor_clock::SharedClock clock,
                                                              DaemonOptions options = {});

}  // namespace qor_mdns
