#pragma once
// The serving side of "qor/replica/1": the node hands each admitted session
// to `ReplicaHandler`, which checks the scope against both computers'
// roles, takes one list of the photos it offers and then answers the
// pulling side's requests (bucket summaries, item pages, files on streams,
// which photos it holds) until the pass ends. Observers learn of it through
// `ReplicaEvent`s.
//
//   auto h = std::make_shared<ReplicaHandler>(
//       ReplicaHandler(role::photo_home, library, clock).with_observer(obs));
//   node handlers: {Alpn::replica, h}
//
// Log lines go to the target "qor_transfer::replica".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/core/carry.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/handlers.hpp"
#include "qor/net/session/session.hpp"
#include "qor/transfer/replica/utils.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

using qor_library::core::Library;
using qor_net::session::Session;

// A computer's role as the replica protocol counts it.
namespace role {
inline constexpr std::uint8_t photo_home = 0;
inline constexpr std::uint8_t mirror = 1;
inline constexpr std::uint8_t viewer = 2;
}  // namespace role

inline constexpr std::chrono::seconds kStartWait{120};
inline constexpr std::chrono::seconds kSilence{900};
inline constexpr std::size_t kSendSlots = 8;
// Files started and not yet answered; further asked files are refused.
inline constexpr std::uint64_t kMaxInFlight = 4000;
inline constexpr std::size_t kPageBytes = 921'600;
// A file is read and handed to its stream in pieces of this size: each
// piece is a trip to the blocking pool and back.
inline constexpr std::size_t kChunk = 1'048'576;
// After this many bytes of a file a direct-only path is tested again.
inline constexpr std::uint64_t kRecheckBytes = 1'048'575;

// What the serving side reads of its library. `LibraryReplicaSource`
// answers it from a `Library`; tests put a failing one in front.
class ReplicaSource {
 public:
  template <class T>
  using Result = std::expected<T, qor_files::error::IndexError>;
  virtual ~ReplicaSource() = default;
  virtual Result<std::vector<ReplicaItem>> replica_items() const = 0;
  virtual Result<std::vector<ReplicaItem>> carry_items() const = 0;
  virtual Result<std::optional<std::filesystem::path>> original_file(const Hash32& h) const = 0;
  virtual std::optional<std::filesystem::path> carry_file(const Hash32& h) const = 0;
  virtual std::optional<std::filesystem::path> preview_file(const Hash32& h,
                                                            std::uint32_t px) const = 0;
  virtual Result<bool> holds(const Hash32& h) const = 0;
  virtual qor_library::core::carry::CarryFreed carry_free(const Hash32& h) const = 0;
};

class LibraryReplicaSource : public ReplicaSource {
 public:
  explicit LibraryReplicaSource(Library library) : library_(std::move(library)) {}
  Result<std::vector<ReplicaItem>> replica_items() const override;
  Result<std::vector<ReplicaItem>> carry_items() const override;
  Result<std::optional<std::filesystem::path>> original_file(const Hash32& h) const override;
  std::optional<std::filesystem::path> carry_file(const Hash32& h) const override;
  std::optional<std::filesystem::path> preview_file(const Hash32& h,
                                                    std::uint32_t px) const override;
  Result<bool> holds(const Hash32& h) const override;
  qor_library::core::carry::CarryFreed carry_free(const Hash32& h) const override;

 private:
  Library library_;
};

// The six counts of a serving session; every add saturates.
struct ReplicaCounters {
  std::uint64_t listed_files = 0;
  std::uint64_t listed_bytes = 0;
  std::uint64_t asked_files = 0;
  std::uint64_t asked_bytes = 0;
  std::uint64_t stored_files = 0;
  std::uint64_t stored_bytes = 0;
  bool operator==(const ReplicaCounters&) const = default;
};

namespace event {
struct Stored {
  std::uint64_t originals = 0;  // stored originals so far, repeats included
  DeviceId peer;
  bool operator==(const Stored&) const = default;
};
struct PassEnded {
  std::uint64_t scope = 0;
  bool checked = false;
  DeviceId peer;
  replica_msg::PassEnd pass_end;
  bool operator==(const PassEnded&) const = default;
};
struct CarryFreed {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  DeviceId peer;
  bool operator==(const CarryFreed&) const = default;
};
struct Opened {
  std::uint64_t scope = 0;
  DeviceId peer;
  bool operator==(const Opened&) const = default;
};
struct Progress {
  std::uint64_t scope = 0;
  ReplicaCounters counters;
  DeviceId peer;
  bool operator==(const Progress&) const = default;
};
struct Closed {
  std::uint64_t scope = 0;
  DeviceId peer;
  bool operator==(const Closed&) const = default;
};
}  // namespace event

using ReplicaEvent = std::variant<event::Stored, event::PassEnded, event::CarryFreed, event::Opened,
                                  event::Progress, event::Closed>;

using ReplicaObserver = std::shared_ptr<const std::function<void(const ReplicaEvent&)>>;
// True while the Mirror has no complete copy recorded.
using FirstCopyCheck = std::shared_ptr<const std::function<bool(const DeviceId&)>>;

class ReplicaHandler : public qor_net::node::SessionHandler {
 public:
  ReplicaHandler(std::uint8_t own_role, Library library, qor_clock::SharedClock clock);
  ReplicaHandler(std::uint8_t own_role, std::shared_ptr<const ReplicaSource> source,
                 qor_clock::SharedClock clock);

  // Each gives the handler with the callback in its slot (an earlier one
  // dropped).
  ReplicaHandler with_observer(ReplicaObserver observer) const;
  ReplicaHandler with_path_probe(PathProbe probe) const;
  ReplicaHandler with_first_copy_check(FirstCopyCheck check) const;

  asio::awaitable<void> handle(Session session, qor_net::node::Node node) override;
  // Serves one session from its first message to its end, on a copy of
  // the handler: the session may outlive this object.
  asio::awaitable<void> serve(Session session) const { return serve_on(*this, std::move(session)); }

  std::uint8_t own_role() const { return role_; }

 private:
  static asio::awaitable<void> serve_on(ReplicaHandler self, Session session);

  std::uint8_t role_;
  std::shared_ptr<const ReplicaSource> source_;
  qor_clock::SharedClock clock_;
  ReplicaObserver observer_;
  PathProbe probe_;
  FirstCopyCheck first_copy_;
};

// The pieces of a serving session that need no connection, for tests and
// benchmarks.
namespace serving {

// Whether `peer_role` may copy `scope` from `own_role`, and whether it is a
// first copy; none when the roles do not fit.
struct ScopeCheck {
  enum class Verdict { accepted, role_not_allowed, no_file, not_built } verdict;
  bool first_copy = false;
};
ScopeCheck check_scope(std::uint8_t own_role, std::optional<std::uint8_t> peer_role,
                       const replica_msg::ReplicaStart& start, const DeviceId& peer,
                       const FirstCopyCheck& check);

// The inventories answering one request: runs of at most 5000 buckets.
std::vector<replica_msg::Inventory> inventories(std::span<const ReplicaItem> items,
                                                const replica_msg::InventoryRequest& request,
                                                std::uint64_t listed_ms);

// One page of the items in the requested buckets, from the cursor.
replica_msg::ListPage list_page(std::span<const ReplicaItem> items,
                                const replica_msg::ListRequest& request);

}  // namespace serving

}  // namespace qor_transfer::replica
