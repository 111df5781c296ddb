#pragma once
// The client side of the fetch protocol ("qor/fetch/1") on a family
// computer: failure marks with their growing back-off, live connections
// with their in-flight accounting, one request/answer exchange on a fresh
// stream, and the reading of blob answers with every check a serving
// computer's bytes must pass: sizes announced before any byte is read,
// nothing beyond them, silence bounded by the injected clock, and a whole
// original hashed as it passes and compared with the photo's hash before
// its end is reported.
//
//   Client client(clock, DirectLimits{});
//   auto live = std::make_shared<Live>(conn, range, relayed, clock->monotonic());
//   auto got = co_await ask_original(client, live, request);  // OriginalDownload
//   while (auto chunk = co_await got->stream->next()) { ... }
//
// Log lines go to the target "qor_transfer::fetch_client".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/cbor/value.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/frame/frame_error.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/stream.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"
#include "qor/transfer/photosource/fetch_error.hpp"

namespace qor_transfer::fetch_client {

namespace asio = qor_async::asio;
using photosource::ByteStream;
using photosource::Chunk;
using photosource::FetchError;
using photosource::NextChunk;
using qor_clock::MonoTime;
using qor_net::codes::ErrorCode;
using qor_record::ids::Hash32;

inline constexpr std::string_view kLog = "qor_transfer::fetch_client";
inline constexpr std::string_view kRangeFeature = "fetch.range";
inline constexpr std::uint64_t kMaxPreview = 4'194'304;
inline constexpr std::size_t kChunk = 65'536;
inline constexpr std::size_t kFirstBuffer = 1'048'576;

struct DirectLimits {
  std::size_t calls = 32;             // requests in flight over all connections
  std::size_t relayed_downloads = 2;  // originals at once over relayed connections
  std::chrono::nanoseconds idle_close = std::chrono::seconds(10);
  std::chrono::nanoseconds answer_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds read_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds backoff = std::chrono::seconds(30);
  std::chrono::nanoseconds dial_wait = std::chrono::seconds(5);
};

// ---- failure marks ----

struct Mark {
  std::optional<MonoTime> down_until;
  std::optional<MonoTime> dial_started;
  std::uint32_t failures = 0;
};

// One mark per computer, each behind its own short lock.
class Marks {
 public:
  explicit Marks(std::size_t computers);
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;

  // Clears the computer's dial start when dropped, however the dial ended.
  class DialGuard {
   public:
    DialGuard(Marks* marks, std::size_t index) : marks_(marks), index_(index) {}
    DialGuard(DialGuard&& o) noexcept
        : marks_(std::exchange(o.marks_, nullptr)), index_(o.index_) {}
    DialGuard& operator=(DialGuard&&) = delete;
    ~DialGuard();

   private:
    Marks* marks_;
    std::size_t index_;
  };

  std::size_t size() const { return marks_.size(); }
  DialGuard start_dial(std::size_t index, MonoTime now);
  // How long the running dial has run; none without one.
  std::optional<std::chrono::nanoseconds> dial_age(std::size_t index, MonoTime now) const;
  // Down for base × 2^min(earlier failures, 2) from now.
  void mark_failed(std::size_t index, MonoTime now, std::chrono::nanoseconds base);
  // A success or a refusal: up, no failures; a running dial stays noted.
  void clear(std::size_t index);
  // True before down_until; the first look after it clears it but keeps
  // the failures, so the next failure backs off longer.
  bool is_down(std::size_t index, MonoTime now);
  Mark get(std::size_t index) const;

  // Whether a computer other than `index` is not down.
  static bool has_alternative(std::span<const bool> down, std::size_t index);

 private:
  struct Slot {
    mutable std::mutex mu;
    Mark mark;
  };
  std::vector<std::unique_ptr<Slot>> marks_;
};

// ---- connections ----

// One live fetch connection, shared by its slot, its requests and its
// keeper. Once closed it is never handed out again.
class Live {
 public:
  Live(qor_quic::Connection conn, bool range, bool relayed, MonoTime now)
      : conn_(std::move(conn)), range_(range), relayed_(relayed), last_used_(now) {}

  qor_quic::Connection connection() const { return conn_; }
  // The peer offered "fetch.range".
  bool range() const { return range_; }
  // The path was relayed when the connection opened.
  bool relayed() const { return relayed_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void close() { closed_.store(true, std::memory_order_release); }
  std::size_t in_flight() const { return in_flight_.load(); }
  MonoTime last_used() const;

 private:
  friend class Inflight;
  void touch(MonoTime now);

  qor_quic::Connection conn_;
  const bool range_;
  const bool relayed_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> in_flight_{0};
  mutable std::mutex mu_;
  MonoTime last_used_;
};

// One request on a Live: counted in flight while it exists, and the
// connection's last use is noted when it begins and ends.
class Inflight {
 public:
  Inflight(std::shared_ptr<Live> live, qor_clock::SharedClock clock);
  Inflight(Inflight&& o) noexcept = default;
  Inflight& operator=(Inflight&&) = delete;
  ~Inflight();

 private:
  std::shared_ptr<Live> live_;
  qor_clock::SharedClock clock_;
};

// What every request of one client shares: the clock, the limits and the
// two semaphores.
class Client {
 public:
  Client(qor_clock::SharedClock clock, DirectLimits limits);

  const qor_clock::SharedClock& clock() const { return clock_; }
  const DirectLimits& limits() const { return limits_; }
  qor_async::Semaphore& calls() { return calls_; }
  qor_async::Semaphore& relayed() { return relayed_; }

 private:
  qor_clock::SharedClock clock_;
  DirectLimits limits_;
  qor_async::Semaphore calls_;
  qor_async::Semaphore relayed_;
};

// ---- one exchange ----

// The answer message of one request with the bytes that may follow it;
// holds the call permit and the in-flight guard until dropped.
struct Answer {
  qor_cbor::Map message;
  qor_quic::RecvStream recv;
  qor_async::Semaphore::Permit permit;
  Inflight guard;

  // The message as a BlobHeader: type 22, readable, status not 4, 5 or 6.
  std::expected<fetch_msg::BlobHeader, FetchError> blob_header() const;
};

// The same checks on a bare message.
std::expected<fetch_msg::BlobHeader, FetchError> blob_header_of(const qor_cbor::Map& message);

// Where an original's bytes lie: status 1 or 2, both sizes given, and the
// bytes inside the file (without overflow).
struct OriginalSpan {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
std::expected<OriginalSpan, FetchError> original_span(const fetch_msg::BlobHeader& header);

// Sends the request as one frame on a new stream and reads the answer
// within the answer wait; an Error message becomes its FetchError.
asio::awaitable<std::expected<Answer, FetchError>> call(Client& client, std::shared_ptr<Live> live,
                                                        const qor_cbor::Map& request);

// The FetchError of an Error message's code or a stream's reset code.
FetchError code_error(ErrorCode code);
// Statuses other than 1 and 2.
FetchError status_error(std::uint64_t status);
// A failure to write a request or read its answer.
FetchError frame_error(const qor_net::frame::FrameError& e);
// A stream code: 0 when the number does not fit a QUIC varint.
std::uint64_t varint(std::uint64_t n);

// ---- raw bytes ----

// Some bytes (a count of 1 or more), or none at the end, within `wait`.
asio::awaitable<std::expected<std::optional<std::size_t>, FetchError>> read_some(
    qor_quic::RecvStream& recv, std::span<std::uint8_t> buf, const qor_clock::SharedClock& clock,
    std::chrono::nanoseconds wait);
// Exactly `count` bytes, read 64 KiB at a time.
asio::awaitable<std::expected<std::vector<std::uint8_t>, FetchError>> read_exact_len(
    qor_quic::RecvStream& recv, std::uint64_t count, const qor_clock::SharedClock& clock,
    std::chrono::nanoseconds wait);
// The stream ends here; a byte more stops it with "malformed".
asio::awaitable<std::expected<void, FetchError>> expect_end(qor_quic::RecvStream& recv,
                                                            const qor_clock::SharedClock& clock,
                                                            std::chrono::nanoseconds wait);

// An original's bytes: chunks of at most 64 KiB; a whole file is hashed
// as it passes and its end reported only when the hash is the photo's.
class OriginalStream final : public ByteStream {
 public:
  OriginalStream(Answer answer, std::uint64_t length, Hash32 expected, bool whole,
                 qor_clock::SharedClock clock, std::chrono::nanoseconds read_wait,
                 std::optional<qor_async::Semaphore::Permit> relay);

  asio::awaitable<NextChunk> pull();
  asio::awaitable<NextChunk> next() override { return pull(); }

 private:
  Answer answer_;
  std::uint64_t left_;
  Hash32 expected_;
  std::optional<qor_record::crypto::Hasher> hasher_;
  qor_clock::SharedClock clock_;
  std::chrono::nanoseconds read_wait_;
  std::optional<qor_async::Semaphore::Permit> relay_;
  bool finished_ = false;
};

// ---- asking ----

struct Preview {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> media_type;
  Hash32 hash;  // of the bytes
};
// A preview, or none when the asker's preview is current.
using PreviewAnswer = std::optional<Preview>;

struct OriginalDownload {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::optional<std::string> media_type;
  std::optional<Hash32> hash;
  std::unique_ptr<OriginalStream> stream;
};

// One preview request on a connection: the size checked before any byte
// is read (at most 4 MiB), nothing after it, and the header's hash.
asio::awaitable<std::expected<PreviewAnswer, FetchError>> ask_preview(Client& client,
                                                                      std::shared_ptr<Live> live,
                                                                      fetch_msg::GetBlob request);
// One original request: a range only of a computer that offers ranges, a
// relay permit first over a relayed connection, sizes that fit the file.
asio::awaitable<std::expected<OriginalDownload, FetchError>> ask_original(
    Client& client, std::shared_ptr<Live> live, fetch_msg::GetBlob request);

// Why a computer was left out of a request.
enum class LeftOut : std::uint8_t {
  dial_still_running,
  dial_already_running,
  away_lately,
  no_known_address,
  refused,
  not_reached,
  not_available,
  not_found,
  connection_lost,
};
std::string_view left_out_name(LeftOut r);

// What a failed ask means for the request: another computer may be asked
// (with the reason), and whether the connection must not be used again.
struct Elsewhere {
  LeftOut reason;
  bool close;
};
// None: the failure ends the whole request.
std::optional<Elsewhere> elsewhere_of(const FetchError& e, bool photo_home);
// Which failure a request reports when no computer answers: higher wins.
int error_rank(const FetchError& e, bool photo_home);

}  // namespace qor_transfer::fetch_client
