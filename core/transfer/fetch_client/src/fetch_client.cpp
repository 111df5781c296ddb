/*
 * Asks one computer at a time for a preview or an original over QUIC, and keeps the back-off marks
 * and error rules for choosing among several. ask_preview and ask_original send their request
 * through call, which takes a permit, counts the request on its Live and returns an Answer whose
 * stream stands just past the first message. A preview is read whole and hashed before it is
 * returned, while an original goes out in chunks through an OriginalStream that owns the Answer.
 * Permits and the in-flight count therefore last until the Answer, or the stream holding it, is
 * destroyed.
 */
#include "qor/transfer/fetch_client/fetch_client.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qor/async/time.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_transfer::fetch_client {

using fetch_msg::BlobHeader;
using qor_net::error::NetError;
using qor_net::frame::FrameError;
using Kind = FetchError::Kind;

// ---- marks ----

Marks::Marks(std::size_t computers) {
  // A slot contains a mutex, which cannot be moved, so the vector holds pointers. The methods
  // below read its size without a lock, which relies on the vector keeping its length after
  // construction.
  marks_.reserve(computers);
  for (std::size_t i = 0; i < computers; ++i) marks_.push_back(std::make_unique<Slot>());
}

// Ends the dial's age when the guard goes out of scope, however the dial ended. The guard holds a
// plain pointer, so the Marks must outlive it; a guard made for an unknown index has a null one
// and does nothing.
Marks::DialGuard::~DialGuard() {
  if (!marks_ || index_ >= marks_->marks_.size()) return;
  std::lock_guard l(marks_->marks_[index_]->mu);
  marks_->marks_[index_]->mark.dial_started.reset();
}

Marks::DialGuard Marks::start_dial(std::size_t index, MonoTime now) {
  if (index >= marks_.size()) return DialGuard(nullptr, index);
  std::lock_guard l(marks_[index]->mu);
  // A slot has room for one start time: a second dial on the same index would replace it, and the
  // first guard to go would clear it for both.
  marks_[index]->mark.dial_started = now;
  return DialGuard(this, index);
}

std::optional<std::chrono::nanoseconds> Marks::dial_age(std::size_t index, MonoTime now) const {
  if (index >= marks_.size()) return std::nullopt;
  std::lock_guard l(marks_[index]->mu);
  const auto& started = marks_[index]->mark.dial_started;
  if (!started) return std::nullopt;
  return now.saturating_since(*started);
}

// Doubles the back-off for the first failures in a row, then holds it at four times the base. The
// shift comes from the count before this failure: with a base of 30 s the waits are 30 s, 60 s,
// 120 s and 120 s again.
void Marks::mark_failed(std::size_t index, MonoTime now, std::chrono::nanoseconds base) {
  if (index >= marks_.size()) return;
  std::lock_guard l(marks_[index]->mu);
  Mark& m = marks_[index]->mark;
  const std::uint32_t before = m.failures;
  if (m.failures < std::numeric_limits<std::uint32_t>::max()) ++m.failures;
  const int shift = static_cast<int>(std::min<std::uint32_t>(before, 2));
  // base × 4 cannot overflow for any sane base; keep it saturating all the same.
  const auto limit = std::chrono::nanoseconds::max() / 4;
  // Capping base at a quarter of the largest duration keeps the product in range even at the
  // largest factor, 1 << 2.
  const auto down = std::min(base, limit) * (1 << shift);
  m.down_until = now.saturating_add(down);
}

// Forgets the back-off and the failure count together, so the next failure starts again at the
// plain base. A dial under way keeps its start time.
void Marks::clear(std::size_t index) {
  if (index >= marks_.size()) return;
  std::lock_guard l(marks_[index]->mu);
  marks_[index]->mark.down_until.reset();
  marks_[index]->mark.failures = 0;
}

// Drops an expired back-off as it is asked, which is why this is not const. At exactly down_until
// the computer counts as up again. The failure count stays, so another failure without a clear in
// between waits longer.
bool Marks::is_down(std::size_t index, MonoTime now) {
  if (index >= marks_.size()) return false;
  std::lock_guard l(marks_[index]->mu);
  Mark& m = marks_[index]->mark;
  if (!m.down_until) return false;
  if (now < *m.down_until) return true;
  m.down_until.reset();
  return false;
}

Mark Marks::get(std::size_t index) const {
  if (index >= marks_.size()) return {};
  std::lock_guard l(marks_[index]->mu);
  return marks_[index]->mark;
}

// Tells whether a computer other than index is up. For the flags {true, false} the answer is true
// for index 0 and false for index 1; a list with one entry has no alternative.
bool Marks::has_alternative(std::span<const bool> down, std::size_t index) {
  for (std::size_t i = 0; i < down.size(); ++i) {
    if (i != index && !down[i]) return true;
  }
  return false;
}

// ---- connections ----

MonoTime Live::last_used() const {
  std::lock_guard l(mu_);
  return last_used_;
}

void Live::touch(MonoTime now) {
  std::lock_guard l(mu_);
  last_used_ = now;
}

Inflight::Inflight(std::shared_ptr<Live> live, qor_clock::SharedClock clock)
    : live_(std::move(live)), clock_(std::move(clock)) {
  // Count first, then touch; the destructor goes the other way round. Whoever reads a count of
  // zero after a request has ended then also finds the time of that end in last_used, not an older
  // one.
  live_->in_flight_.fetch_add(1);
  live_->touch(clock_->monotonic());
}

Inflight::~Inflight() {
  // A shared_ptr that was moved from is null, so only the guard that still holds the connection
  // gives the count back.
  if (!live_) return;
  live_->touch(clock_->monotonic());
  live_->in_flight_.fetch_sub(1);
}

// Both semaphores get at least one permit, since with a limit of 0 an acquire would wait for ever.
Client::Client(qor_clock::SharedClock clock, DirectLimits limits)
    : clock_(std::move(clock)),
      limits_(limits),
      calls_(std::max<std::size_t>(limits.calls, 1)),
      relayed_(std::max<std::size_t>(limits.relayed_downloads, 1)) {}

// ---- errors ----

FetchError code_error(ErrorCode code) {
  // Codes with a FetchError kind of their own are mapped here, as callers decide by kind; the
  // others become a refusal that keeps its code.
  if (code == ErrorCode::busy) return FetchError::busy();
  if (code == ErrorCode::hash_mismatch) return FetchError::hash_mismatch();
  if (code == ErrorCode::not_found) return FetchError::not_found();
  if (code == ErrorCode::not_available) return FetchError::not_here();
  if (code == ErrorCode::range_invalid) return FetchError::bad_range();
  return FetchError::refused(code);
}

// Also takes statuses that are valid in general but not for the caller's request: unchanged in
// reply to a request for an original ends in the default branch as a protocol error.
FetchError status_error(std::uint64_t status) {
  switch (status) {
    case BlobHeader::not_here: return FetchError::not_here();
    case BlobHeader::no_photo: return FetchError::not_found();
    case BlobHeader::bad_range: return FetchError::bad_range();
    default: return FetchError::protocol("unexpected blob status " + std::to_string(status));
  }
}

FetchError frame_error(const FrameError& e) {
  // Only a close or stop by the peer carries an application code, and code 0 gives no reason, so
  // it is treated as a network failure like the remaining frame errors.
  const bool coded =
      e.kind() == FrameError::Kind::peer_closed || e.kind() == FrameError::Kind::peer_stopped;
  if (coded && e.app_code() != 0) return code_error(ErrorCode::from_code(e.app_code()));
  return FetchError::net(NetError::from(e));
}

// QUIC's variable-length integers end at 2^62 - 1; a larger n becomes 0.
std::uint64_t varint(std::uint64_t n) { return n < (std::uint64_t{1} << 62) ? n : 0; }

std::expected<BlobHeader, FetchError> blob_header_of(const qor_cbor::Map& message) {
  const qor_cbor::Value* t = message.get_u(0);
  const std::optional<std::uint64_t> type = t ? t->as_uint() : std::nullopt;
  // An empty optional differs from the expected type too, so a message whose key 0 is missing or
  // not an unsigned integer stops here, before from_map looks at the other fields.
  if (type != photosource::kind::blob_header) {
    const std::string found = type ? "Ok(" + std::to_string(*type) + ")" : "Err(NoType)";
    return std::unexpected(FetchError::protocol("message " + found + " instead of " +
                                                std::to_string(photosource::kind::blob_header)));
  }
  auto h = BlobHeader::from_map(message);
  if (!h) return std::unexpected(FetchError::protocol(h.error().message()));
  // Lets through the statuses that some request may accept. The callers narrow this further:
  // ask_preview refuses part, original_span refuses unchanged.
  if (h->status != BlobHeader::whole && h->status != BlobHeader::part &&
      h->status != BlobHeader::unchanged) {
    return std::unexpected(status_error(h->status));
  }
  return std::move(*h);
}

std::expected<BlobHeader, FetchError> Answer::blob_header() const {
  return blob_header_of(message);
}

// Checks the peer's numbers before anything is read by them, so that start + length <= total holds
// for each span returned. With total 10 and offset 5, length 5 passes and length 6 does not.
std::expected<OriginalSpan, FetchError> original_span(const BlobHeader& header) {
  if (header.status != BlobHeader::whole && header.status != BlobHeader::part) {
    return std::unexpected(status_error(header.status));
  }
  if (!header.total || !header.length) {
    return std::unexpected(FetchError::protocol("blob_header without sizes"));
  }
  const std::uint64_t start = header.offset;
  const std::uint64_t length = *header.length;
  // The subtraction comes first because start + length could wrap round to a small number and pass
  // the second test.
  if (length > std::numeric_limits<std::uint64_t>::max() - start ||
      start + length > *header.total) {
    return std::unexpected(FetchError::protocol("a range beyond the file"));
  }
  return OriginalSpan{*header.total, start, length};
}

// ---- one exchange ----

asio::awaitable<std::expected<Answer, FetchError>> call(Client& client, std::shared_ptr<Live> live,
                                                        const qor_cbor::Map& request) {
  // The permit is taken before the request is counted, so a request still waiting its turn neither
  // shows as in flight nor refreshes last_used.
  auto permit = co_await client.calls().acquire();
  Inflight guard(live, client.clock());
  auto conn = live->connection();
  auto opened = co_await conn.open_bi();
  if (!opened) {
    co_return std::unexpected(FetchError::net(NetError::connect(opened.error().message())));
  }
  auto written = co_await qor_net::frame::write_frame(opened->send, request);
  if (!written) co_return std::unexpected(frame_error(written.error()));
  (void)opened->send.finish();

  // The wait covers the answer alone; opening the stream and writing the request lie outside it.
  // The result is nested: the outer level fails on timeout, the next holds a frame error, and the
  // innermost is empty if the stream ended before a frame.
  auto got = co_await qor_async::timeout(
      client.clock(), client.limits().answer_wait,
      qor_net::frame::read_frame(opened->recv, qor_net::frame::max_frame));
  if (!got) {
    (void)opened->recv.stop(ErrorCode::timeout.code());
    co_return std::unexpected(FetchError::net(NetError::no_answer("response")));
  }
  if (!*got) co_return std::unexpected(frame_error(got->error()));
  if (!**got) co_return std::unexpected(FetchError::protocol("the stream ended without an answer"));
  qor_cbor::Map message = std::move(***got);

  const qor_cbor::Value* t = message.get_u(0);
  // The peer may send an Error message in place of the expected answer. It is turned into a
  // FetchError here, so an Answer never carries one.
  if (t && t->as_uint() == qor_net::msg::ErrorMsg::type) {
    auto e = qor_net::msg::ErrorMsg::from_map(message);
    if (!e)
      co_return std::unexpected(FetchError::protocol("error message: " + e.error().message()));
    co_return std::unexpected(code_error(e->code));
  }
  // Moving the permit and the guard into the Answer keeps both until the caller is done with the
  // stream; the error returns above release them at once.
  co_return Answer{std::move(message), std::move(opened->recv), std::move(permit),
                   std::move(guard)};
}

// ---- raw bytes ----

asio::awaitable<std::expected<std::optional<std::size_t>, FetchError>> read_some(
    qor_quic::RecvStream& recv, std::span<std::uint8_t> buf, const qor_clock::SharedClock& clock,
    std::chrono::nanoseconds wait) {
  // The wait applies to this single read, so a long download may take any total time as long as
  // bytes keep coming.
  auto got = co_await qor_async::timeout(clock, wait, recv.read_some(buf));
  if (!got) {
    (void)recv.stop(ErrorCode::timeout.code());
    co_return std::unexpected(FetchError::net(NetError::no_answer("blob bytes")));
  }
  if (!*got) {
    const FrameError f = qor_net::frame::read_error(got->error());
    // A reset with a code says why the peer gave up and keeps that meaning; one without a code is
    // reported as a network failure.
    if (f.kind() == FrameError::Kind::peer_stopped && f.app_code() != 0) {
      co_return std::unexpected(code_error(ErrorCode::from_code(f.app_code())));
    }
    co_return std::unexpected(FetchError::net(NetError::connect(got->error().message())));
  }
  // Holds the number of bytes read, or nothing once the peer has finished the stream.
  co_return **got;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, FetchError>> read_exact_len(
    qor_quic::RecvStream& recv, std::uint64_t count, const qor_clock::SharedClock& clock,
    std::chrono::nanoseconds wait) {
  std::vector<std::uint8_t> buf(kChunk);
  std::vector<std::uint8_t> out;
  // The count comes from the peer, so the first reservation is capped and the buffer grows only
  // with bytes that arrive.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kFirstBuffer)));
  while (out.size() < count) {
    // Never asks for more than is still due. Bytes beyond the count stay in the stream, where
    // expect_end finds them.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - out.size(), kChunk));
    auto n = co_await read_some(recv, std::span(buf).first(want), clock, wait);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (!*n) co_return std::unexpected(FetchError::protocol("the stream ended early"));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
  }
  co_return out;
}

asio::awaitable<std::expected<void, FetchError>> expect_end(qor_quic::RecvStream& recv,
                                                            const qor_clock::SharedClock& clock,
                                                            std::chrono::nanoseconds wait) {
  // One spare byte is enough to tell the end from surplus data. The call also waits for the peer
  // to finish the stream, for at most the given wait.
  std::uint8_t one = 0;
  auto n = co_await read_some(recv, std::span(&one, 1), clock, wait);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n) {
    (void)recv.stop(ErrorCode::malformed.code());
    co_return std::unexpected(FetchError::protocol("more bytes than announced"));
  }
  co_return std::expected<void, FetchError>{};
}

OriginalStream::OriginalStream(Answer answer, std::uint64_t length, Hash32 expected, bool whole,
                               qor_clock::SharedClock clock, std::chrono::nanoseconds read_wait,
                               std::optional<qor_async::Semaphore::Permit> relay)
    : answer_(std::move(answer)),
      left_(length),
      expected_(expected),
      clock_(std::move(clock)),
      read_wait_(read_wait),
      relay_(std::move(relay)) {
  // The expected hash is that of the whole file, so a part gets no hasher and its bytes go out
  // unchecked.
  if (whole) hasher_.emplace();
}

// Gives one chunk per call, then nullopt. The hash is known only after the last byte, so chunks
// are handed out before they are verified: a reader may rely on them only once nullopt has come
// without an error.
asio::awaitable<NextChunk> OriginalStream::pull() {
  if (finished_) co_return std::nullopt;
  if (left_ > 0) {
    Chunk chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunk)));
    auto n = co_await read_some(answer_.recv, chunk, clock_, read_wait_);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (!*n) co_return std::unexpected(FetchError::protocol("the stream ended early"));
    // A read may fill less than the chunk: with 10 bytes left and 3 arriving, the chunk shrinks to
    // 3 and left_ becomes 7.
    chunk.resize(**n);
    left_ -= **n;
    if (hasher_) hasher_->update(chunk);
    co_return std::move(chunk);
  }
  auto end = co_await expect_end(answer_.recv, clock_, read_wait_);
  if (!end) co_return std::unexpected(std::move(end.error()));
  finished_ = true;
  if (hasher_ && hasher_->finalize() != expected_) {
    co_return std::unexpected(FetchError::hash_mismatch());
  }
  co_return std::nullopt;
}

// ---- asking ----

asio::awaitable<std::expected<PreviewAnswer, FetchError>> ask_preview(Client& client,
                                                                      std::shared_ptr<Live> live,
                                                                      fetch_msg::GetBlob request) {
  auto answer = co_await call(client, live, request.to_map());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto header = answer->blob_header();
  if (!header) co_return std::unexpected(std::move(header.error()));
  // The empty PreviewAnswer means that the caller's copy is current, which makes sense only if the
  // request named one in have.
  if (header->status == BlobHeader::unchanged) {
    if (request.have) co_return PreviewAnswer{};
    co_return std::unexpected(status_error(header->status));
  }
  if (header->status != BlobHeader::whole) co_return std::unexpected(status_error(header->status));
  // A header without a length counts as an empty preview. The limit is checked before the first
  // read, so an oversized one costs no transfer.
  const std::uint64_t size = header->length.value_or(0);
  if (size > kMaxPreview) {
    co_return std::unexpected(FetchError::protocol("a preview over the size limit"));
  }
  const auto wait = client.limits().read_wait;
  auto bytes = co_await read_exact_len(answer->recv, size, client.clock(), wait);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto end = co_await expect_end(answer->recv, client.clock(), wait);
  if (!end) co_return std::unexpected(std::move(end.error()));
  const Hash32 hash = qor_record::crypto::blake3_256(*bytes);
  // A hash in the header must match the bytes received; without one, the computed hash still goes
  // to the caller.
  if (header->hash && *header->hash != hash) co_return std::unexpected(FetchError::hash_mismatch());
  co_return Preview{std::move(*bytes), header->media_type, hash};
}

asio::awaitable<std::expected<OriginalDownload, FetchError>> ask_original(
    Client& client, std::shared_ptr<Live> live, fetch_msg::GetBlob request) {
  const bool ranged = request.first.has_value() || request.end.has_value();
  // Refused before a permit is taken or anything is sent.
  if (ranged && !live->range()) {
    co_return std::unexpected(FetchError::refused(ErrorCode::feature_missing));
  }
  std::optional<qor_async::Semaphore::Permit> relay;
  // Taken before call acquires its own permit, so downloads queuing for a relayed slot do not hold
  // up other requests.
  if (live->relayed()) relay = co_await client.relayed().acquire();
  auto answer = co_await call(client, live, request.to_map());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto header = answer->blob_header();
  if (!header) co_return std::unexpected(std::move(header.error()));
  auto span = original_span(*header);
  if (!span) co_return std::unexpected(std::move(span.error()));
  OriginalDownload d;
  d.total = span->total;
  d.start = span->start;
  d.length = span->length;
  d.media_type = header->media_type;
  d.hash = header->hash;
  // The bytes are checked against the hash that was asked for, not the one in the header, which is
  // only passed on. The stream now owns the answer and the relay permit, and destroying it frees
  // both.
  d.stream = std::make_unique<OriginalStream>(std::move(*answer), span->length, request.hash,
                                              header->status == BlobHeader::whole, client.clock(),
                                              client.limits().read_wait, std::move(relay));
  co_return std::move(d);
}

std::string_view left_out_name(LeftOut r) {
  switch (r) {
    case LeftOut::dial_still_running: return "dial_still_running";
    case LeftOut::dial_already_running: return "dial_already_running";
    case LeftOut::away_lately: return "away_lately";
    case LeftOut::no_known_address: return "no_known_address";
    case LeftOut::refused: return "refused";
    case LeftOut::not_reached: return "not_reached";
    case LeftOut::not_available: return "not_available";
    case LeftOut::not_found: return "not_found";
    case LeftOut::connection_lost: return "connection_lost";
  }
  return {};
}

// Says whether another computer may still help; nullopt makes the error final. A not-found is
// final from the Photo home but moves on from other computers.
std::optional<Elsewhere> elsewhere_of(const FetchError& e, bool photo_home) {
  switch (e.kind()) {
    case Kind::NotFound:
      if (photo_home) return std::nullopt;
      return Elsewhere{LeftOut::not_found, false};
    case Kind::NotHere: return Elsewhere{LeftOut::not_available, false};
    case Kind::Refused: return Elsewhere{LeftOut::refused, true};
    case Kind::Net:
    case Kind::Protocol: return Elsewhere{LeftOut::connection_lost, true};
    default: return std::nullopt;
  }
}

// A higher rank is the error more worth reporting when several computers failed. A refusal gives 5
// even if the Photo home answered not-here, which gives 4. The Photo home's test stands before
// NotFound, so its not-found gives 3 and another computer's 2.
int error_rank(const FetchError& e, bool photo_home) {
  if (e.kind() == Kind::Refused) return 5;
  if (e.kind() == Kind::NotHere) return 4;
  if (photo_home) return 3;
  if (e.kind() == Kind::NotFound) return 2;
  return 1;
}

}  // namespace qor_transfer::fetch_client
