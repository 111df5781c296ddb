#pragma once
// One admitted conversation with a family device over one QUIC connection:
// the messages on its control stream, a time limit on waiting for one, the
// peer told of an error, and the orderly end. Also the steps that work on a
// bare connection before a session exists: the fatal Error, the removed
// device told of its removal, and finishing a stream before the close.
//
// Log lines go to the target "qor_net::session".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/task.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/codes/path_class.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/session/admission.hpp"
#include "qor/net/session/reader.hpp"
#include "qor/net/session/removal.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/stream.hpp"

namespace qor_net::session {

using error::NetError;

// What dialling or accepting learned of the peer.
struct PeerInfo {
  std::optional<std::uint64_t> announces;  // the Hello's key 5 (accepting side)
  std::string name;
  std::vector<std::string> features;  // those both sides have
  std::vector<std::string> addresses;
  std::optional<std::vector<std::uint8_t>> extra;
  DeviceId device{};
  std::uint64_t role_code = 0;
  std::uint64_t device_kind = 0;  // the peer's key 4 as sent
  std::uint64_t minor = 0;
  std::uint64_t clock_ms = 0;
  Admission admission = Admission::Member;
  std::optional<msg::Digest> digest;

  bool operator==(const PeerInfo&) const = default;
};

// How long an ending side waits for the peer to take its last bytes.
inline constexpr std::chrono::seconds kFinishWait{2};
// The most an Error's text may hold: characters, and bytes on the wire.
inline constexpr std::size_t kErrorTextChars = 200;
inline constexpr std::size_t kErrorTextBytes = 256;

class Session {
 public:
  Session(PeerInfo peer, qor_quic::Connection conn, qor_quic::SendStream control, FrameRx rx,
          codes::Alpn alpn, codes::PathClass path, bool dialled, qor_clock::SharedClock clock,
          std::optional<RemovalSink> removals = std::nullopt);
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  // Shows the messages still queued to the removal sink, up to the first
  // frame error, without waiting for more; sends nothing, closes nothing.
  ~Session();

  const PeerInfo& peer() const { return peer_; }
  const qor_quic::Connection& connection() const { return conn_; }
  codes::Alpn alpn() const { return alpn_; }
  // The path kind when the session opened.
  codes::PathClass path() const { return path_; }
  bool dialled() const { return dialled_; }
  bool clock_warned() const { return clock_warned_; }
  // The path kind the connection uses now.
  codes::PathClass live_path() const;
  void set_removals(std::optional<RemovalSink> sink) { removals_ = std::move(sink); }

  // One message as one frame on the control stream.
  qor_async::asio::awaitable<std::expected<void, NetError>> send(const qor_cbor::Map& message);
  // The next message; none once the peer ended its control stream and every
  // message was taken (and on every later call). The peer's clock warnings
  // are logged and skipped; every message is shown to the removal sink.
  qor_async::asio::awaitable<std::expected<std::optional<qor_cbor::Map>, NetError>> recv();
  // As recv, or "no answer in time: {what}" when `limit` passes first; a
  // message that comes later stays for the next receive.
  qor_async::asio::awaitable<std::expected<std::optional<qor_cbor::Map>, NetError>> recv_within(
      std::chrono::nanoseconds limit, std::string_view what);
  // A non-fatal Error; key 5 carries `number` when given, and for
  // unknown_message the details {5: number} too.
  qor_async::asio::awaitable<std::expected<void, NetError>> send_error(
      codes::ErrorCode code, std::optional<std::uint64_t> number = std::nullopt);

  // Ends the session with a fatal Error (send_fatal).
  static qor_async::asio::awaitable<void> fail(Session session, codes::ErrorCode code,
                                               std::string message);
  // Ends the session in order: a Bye with the code, then finish_and_close.
  static qor_async::asio::awaitable<void> close(Session session, codes::ErrorCode code);

 private:
  PeerInfo peer_;
  qor_quic::Connection conn_;
  qor_quic::SendStream control_;
  FrameRx rx_;
  codes::Alpn alpn_;
  codes::PathClass path_;
  bool dialled_;
  bool clock_warned_ = false;
  bool ended_ = false;  // the reader's end or error was given
  qor_clock::SharedClock clock_;
  std::optional<RemovalSink> removals_;
};

// Meters the session's connection into the node's path ledger, for members
// only.
void meter_member(const qor_async::asio::any_io_executor& ex, const node::NodeCtx& ctx,
                  const Session& session);

// At most 200 characters and 256 bytes of UTF-8, cut at a character
// boundary, so that the peer's reader (256 bytes) takes the Error.
std::string cut_error_text(std::string_view text);

// Finishes the stream, waits at most 2 s for the peer to take everything
// or stop it, then closes the connection with close_code(code).
qor_async::asio::awaitable<void> finish_and_close(qor_quic::Connection conn,
                                                  qor_quic::SendStream send, std::uint64_t code,
                                                  qor_clock::SharedClock clock);
// A fatal Error with the code and the cut text (none when empty), then
// finish_and_close.
qor_async::asio::awaitable<void> send_fatal(qor_quic::Connection conn, qor_quic::SendStream send,
                                            codes::ErrorCode code, std::string_view message,
                                            qor_clock::SharedClock clock);
// A fatal device_removed carrying the device's removal entry under details
// key 6 when the record holds one, then finish_and_close with 12.
qor_async::asio::awaitable<void> send_removed(qor_quic::Connection conn, qor_quic::SendStream send,
                                              const shared::SharedRecord& record,
                                              const DeviceId& device, qor_clock::SharedClock clock);

// The bytes of the newest applied removal of the device, by fold order.
std::optional<std::vector<std::uint8_t>> removal_entry(const FamilyRecord& record,
                                                       const DeviceId& device);

// Refuses (stops and resets with code 5) every stream the peer opens until
// it is lifted or dropped, or the connection ends.
class StreamGuard {
 public:
  StreamGuard(qor_async::oneshot::Sender<std::monostate> stop, qor_async::JoinHandle<void> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}
  // Ends the refusing and waits until the guard has stopped taking streams,
  // which runs on a strand of its own: a stream the peer opens once this has
  // returned (after the Welcome, say) is left for the session.
  qor_async::asio::awaitable<void> lift();

 private:
  qor_async::oneshot::Sender<std::monostate> stop_;
  qor_async::JoinHandle<void> task_;
};

StreamGuard guard_streams(const qor_async::asio::any_io_executor& ex, qor_quic::Connection conn);

}  // namespace qor_net::session
