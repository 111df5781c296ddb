#pragma once
// The fetch service ("qor/fetch/1"): family phones and Viewer computers
// browse this computer's library over an admitted session, one request per
// bidirectional stream: timeline pages, albums, album photos, a photo's
// details, the globe, previews and originals. Every limit a slow or
// hostile asker could lean on is explicit: requests in hand per session,
// relayed originals at once, the request's size and time, each write's
// time and the least rate of blob bytes, and the idle session.
//
//   auto handler = std::make_shared<FetchHandler>(source, clock);
//   Node::start_with(config, {{Alpn::fetch, handler}}, ...);
//
// Log lines go to the target "qor_transfer::fetch".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/cbor/value.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/codes/path_class.hpp"
#include "qor/net/frame/frame_error.hpp"
#include "qor/net/node/handlers.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/stream.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/fetch/source.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"

namespace qor_transfer::fetch {

namespace asio = qor_async::asio;
using qor_net::codes::ErrorCode;
using qor_net::codes::PathClass;
using qor_record::ids::DeviceId;

inline constexpr std::string_view kLog = "qor_transfer::fetch";
inline constexpr std::string_view kRangeFeature = "fetch.range";

// The session limits; each session copies them.
struct Limits {
  std::size_t requests = 64;          // requests in hand at once
  std::size_t relayed_originals = 2;  // originals at once over a relay
  std::uint64_t min_rate = 1024;      // blob bytes per second, per window
  std::chrono::nanoseconds request_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds write_limit = std::chrono::seconds(60);  // also the rate window
  std::chrono::nanoseconds idle = std::chrono::seconds(120);
};

// A request stream refused busy gets this long to show its type.
inline constexpr std::chrono::seconds kBusyReadWait{5};
inline constexpr std::size_t kMaxRequest = 4096;
inline constexpr std::uint64_t kBusyWaitMs = 1000;
inline constexpr std::uint64_t kMaxPreview = 4'194'304;
// An original is read in pieces of kChunk, at most kChunksAhead of them
// ahead of the stream: each piece costs a hand-over to the sending task and
// a timed write.
inline constexpr std::size_t kChunk = 1'048'576;
inline constexpr std::size_t kChunksAhead = 4;
inline constexpr std::size_t kMaxGlobePieces = 64;

// The path kind a request is served over; by default the connection's
// live path.
using PathSelector = std::function<PathClass(const qor_quic::Connection&)>;

// Why a request could not be read: the frame reader's error, or the time
// running out ("no request in time").
struct ReadFailure {
  std::optional<qor_net::frame::FrameError> frame;
  std::string text;
  // The code the stream is stopped and reset with: limit_exceeded for a
  // frame over 4096 bytes, timeout for the time or a stream failure,
  // malformed for every other fault.
  ErrorCode code() const;
};

// Per session, shared with its request tasks.
struct Shared {
  Shared(DeviceId peer, std::uint64_t role, bool range, Limits limits,
         qor_net::shared::SharedRecord record, SharedSource source, qor_quic::Connection conn,
         PathSelector selector, qor_clock::SharedClock clock);

  const DeviceId peer;
  const std::string peer_short;
  const std::uint64_t role;
  const bool range;  // the peer offered "fetch.range"
  const Limits limits;
  const qor_net::shared::SharedRecord record;
  const SharedSource source;
  const qor_quic::Connection conn;
  const PathSelector selector;
  const qor_clock::SharedClock clock;
  qor_async::Semaphore relayed;
  qor_async::Semaphore requests;

  // Whether the peer is a member, and whether the record marks it removed.
  std::pair<bool, bool> membership() const;
  // The path kind now, or not_member / device_removed.
  std::expected<PathClass, ErrorCode> allowed() const;
};

// A request's result for the session: a code ends the whole session.
using Outcome = std::optional<ErrorCode>;

class FetchHandler final : public qor_net::node::SessionHandler {
 public:
  FetchHandler(SharedSource source, qor_clock::SharedClock clock);

  const SharedSource& source() const { return source_; }
  const qor_clock::SharedClock& clock() const { return clock_; }
  const Limits& limits() const { return limits_; }
  // For tests and the engine's relay paths.
  void set_limits(Limits limits) { limits_ = limits; }
  void set_path_selector(PathSelector selector) { selector_ = std::move(selector); }
  const PathSelector& path_selector() const { return selector_; }

  asio::awaitable<void> handle(qor_net::session::Session session,
                               qor_net::node::Node node) override;

 private:
  SharedSource source_;
  qor_clock::SharedClock clock_;
  Limits limits_;
  PathSelector selector_;
};

// One admitted fetch session to its end.
asio::awaitable<void> serve(qor_net::session::Session session, const FetchHandler& handler,
                            qor_net::shared::SharedRecord record);

// The task of one accepted request stream.
asio::awaitable<Outcome> serve_stream(qor_quic::BiStream stream, std::shared_ptr<Shared> shared,
                                      std::optional<qor_async::Semaphore::Permit> permit);
// Reads the type (within 5 s) and answers busy; reports nothing.
asio::awaitable<void> refuse_busy(qor_quic::SendStream& send, qor_quic::RecvStream& recv,
                                  const qor_clock::SharedClock& clock);
// Reads, checks and answers one request.
asio::awaitable<Outcome> request(qor_quic::SendStream& send, qor_quic::RecvStream& recv,
                                 std::shared_ptr<Shared> shared);
// One frame of at most 4096 bytes within `limit`; a stream that ends
// before a frame begins counts as one that ended inside it.
asio::awaitable<std::expected<qor_cbor::Map, ReadFailure>> read_request(
    qor_quic::RecvStream& recv, const qor_clock::SharedClock& clock,
    std::chrono::nanoseconds limit);
// One answer as a frame and the stream finished; an answer over the frame
// limit becomes limit_exceeded with the request type.
asio::awaitable<void> send_message(qor_quic::SendStream& send, const qor_cbor::Map& answer,
                                   std::uint64_t request_type);
// A non-fatal Error (key 4 the wait, key 5 the type; for unknown_message
// also key 7 = {5: type}) and the stream finished.
asio::awaitable<void> send_error(qor_quic::SendStream& send, ErrorCode code,
                                 std::optional<std::uint64_t> request_type,
                                 std::optional<std::uint64_t> wait_ms = std::nullopt);

// ---- blobs ----

// Bytes written in the current rate window and when it began.
struct Progress {
  std::uint64_t bytes = 0;
  qor_clock::MonoTime began;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool whole = true;
  bool operator==(const ByteRange&) const = default;
};
// The asked range of a file of `size` bytes; none is status 6.
std::optional<ByteRange> range_of(std::optional<std::uint64_t> start,
                                  std::optional<std::uint64_t> end, std::uint64_t size);

// Answers one GetBlob; the session carries on whatever happens.
asio::awaitable<void> blob(const fetch_msg::GetBlob& ask, qor_quic::SendStream& send,
                           std::shared_ptr<Shared> shared, PathClass path);
// A header with only a status, and the stream finished.
asio::awaitable<void> blob_status(qor_quic::SendStream& send, std::uint64_t status);
// Writes every byte under the write limit and the least rate; false when a
// write failed, timed out or the window was too slow (the last two reset
// the stream with timeout).
asio::awaitable<bool> write_bytes(const Shared& shared, qor_quic::SendStream& send,
                                  Progress& progress, std::span<const std::uint8_t> bytes);

}  // namespace qor_transfer::fetch
