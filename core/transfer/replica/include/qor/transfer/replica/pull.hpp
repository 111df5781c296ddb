#pragma once
// What every pull pass shares: the caller's options, the report a pass
// fills, the error that ends a pass, the reader of the serving side's
// answers, the early end before any file was asked, and `lock`.
//
//   auto a = co_await answer(session, "replica_accept");   // skips non-fatal Errors
//   if (!a) co_return std::unexpected(a.error());
//   if (a->type != replica_msg::kind::replica_accept) ...

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/cbor/value.hpp"
#include "qor/library/core/viewer.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/session/session.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/transfer/replica/utils.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

using qor_library::core::viewer::KeptWant;
using qor_net::codes::ErrorCode;
using qor_net::error::NetError;
using qor_net::session::Session;
using qor_roles::computer_plan::changes::ComputerMirror;

// How long a pass waits for each answer of the serving side.
inline constexpr std::chrono::seconds kAnswerWait{120};
// How long an ending pass waits for each last message of the peer.
inline constexpr std::chrono::seconds kCloseWait{30};

struct PullOptions {
  // The photos a Viewer keeps as album copies (the kept-album pass only).
  std::vector<KeptWant> kept;
  // A Mirror computer's change plan, trash and mass-change guard.
  std::optional<ComputerMirror> mirror;
  PathProbe path_probe;
  // For pulls from a travel carrier: photos are stored as their phones'.
  PhoneHook phone_hook;
  // This Mirror has no complete copy recorded yet.
  bool first_copy = false;
  // The pass keeps Viewer copies.
  bool viewer = false;
};

struct PullReport {
  std::uint64_t asked = 0;
  std::uint64_t asked_bytes = 0;
  std::uint64_t copied = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t already_here = 0;
  std::uint64_t failed = 0;
  std::uint64_t listing_ms = 0;
  std::uint64_t moved = 0;
  std::uint64_t replaced = 0;
  std::uint64_t catalogue_added = 0;
  std::uint64_t small_previews_asked = 0;
  std::uint64_t small_previews = 0;
  bool complete = false;
  bool relayed = false;
  bool mass_change = false;
  bool disk_full = false;

  bool operator==(const PullReport&) const = default;
};

// Whether a report shows photo data moving, as the sleep guard's hold asks:
// photos to bring or received, catalogue entries added, previews wanted or
// stored.
bool moved_data(const PullReport& report);

// What ends a pull pass.
struct PullError {
  // The peer's fatal Error.
  struct Refused {
    ErrorCode code;
    bool operator==(const Refused&) const = default;
  };
  struct Net {
    NetError error;
    bool operator==(const Net&) const = default;
  };
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  struct Library {
    std::string text;
    bool operator==(const Library&) const = default;
  };

  std::variant<Refused, Net, Protocol, Library> value;

  static PullError refused(ErrorCode code) { return {Refused{code}}; }
  static PullError net(NetError e) { return {Net{std::move(e)}}; }
  static PullError protocol(std::string text) { return {Protocol{std::move(text)}}; }
  static PullError library(std::string text) { return {Library{std::move(text)}}; }

  // "refused: not_member" ("refused: other (99)" for a number without a
  // name), the NetError's own text, "protocol: …", "library: …".
  std::string message() const;
  bool operator==(const PullError&) const = default;
};

// A blocking step that ended without its result: "a library task was
// cancelled", or "a library task stopped on an unexpected error".
PullError pull_task_stopped(const qor_async::Error& e);

// A message of the serving side other than a non-fatal Error.
struct Answer {
  std::uint64_t type = 0;
  qor_cbor::Map map;
};

// The peer's next message that is not a non-fatal Error, each wait at most
// 120 s; `expected` names the awaited message in the errors' texts.
asio::awaitable<std::expected<Answer, PullError>> answer(Session& session,
                                                         std::string_view expected);

// Sends `start` and reads the serving side's replica_accept: anything else,
// or an accept that does not read, is "expected replica_accept, got " and
// the type.
asio::awaitable<std::expected<void, PullError>> start_pass(Session& session,
                                                           const replica_msg::ReplicaStart& start);

// Reads and drops the peer's messages until its stream ends, a receive
// fails or 30 s pass without one. True only when the stream ended.
asio::awaitable<bool> close_wait(Session& session);

// Ends a pass before any file was asked: pass_end {false, the listing
// time, missing = changes + asked (at least 1), "mass change" when the
// guard stopped it}, then the close wait. The report comes back unchanged.
asio::awaitable<std::expected<PullReport, PullError>> end_early(Session& session, PullReport report,
                                                                std::uint64_t changes);

// Locks a mutex of the process. A holder that failed while holding it
// leaves it unlocked (the guard's destructor ran), so there is nothing to
// take over: the lock is simply taken.
template <class M>
std::unique_lock<M> lock(M& mutex) {
  return std::unique_lock<M>(mutex);
}

}  // namespace qor_transfer::replica
