// The phone's half of the fetch protocol.

#include "qor/testkit/phone/fetch.hpp"

#include <stdexcept>

#include "qor/net/frame/frame.hpp"

namespace qor_testkit::phone {

namespace {

// The rest of a stream after what was read: its clean end or its reset.
Task<StreamEnd> stream_end(qor_quic::RecvStream& recv, std::vector<std::uint8_t>* into) {
  StreamEnd end;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) {
      // Only a stop or reset carries a code. After another error, such as a lost connection, both
      // reset and finished stay unset, which tells the three endings apart.
      if (n.error().kind() == qor_quic::ErrorKind::stream_stopped ||
          n.error().kind() == qor_quic::ErrorKind::stream_reset) {
        end.reset = n.error().app_code();
      }
      co_return end;
    }
    if (!*n) {
      end.finished = true;
      co_return end;
    }
    if (into) into->insert(into->end(), buf.begin(), buf.begin() + static_cast<long>(**n));
  }
}

// Keeps the peer's code when it stopped the stream; other frame errors, malformed ones included,
// become a plain closed stream.
qor_quic::Error frame_failure(const qor_net::frame::FrameError& e) {
  if (e.kind() == qor_net::frame::FrameError::Kind::peer_stopped) {
    return qor_quic::Error::stream_reset(e.app_code());
  }
  return qor_quic::Error::stream_closed();
}

}  // namespace

Task<std::expected<Answer, qor_quic::Error>> read_answer(qor_quic::RecvStream& recv) {
  auto got = co_await qor_net::frame::read_frame(recv, qor_net::frame::max_frame);
  if (!got) co_return std::unexpected(frame_failure(got.error()));
  // The stream ended before a frame began, so there is no answer to return.
  if (!*got) co_return std::unexpected(qor_quic::Error::stream_closed());
  Answer a{std::move(**got), {}};
  // Reads on to the end and drops the bytes, so the call returns only once the peer has finished
  // or reset the stream, or the connection failed.
  a.end = co_await stream_end(recv, nullptr);
  co_return a;
}

// Sends the bytes without framing them, so a test can send broken frames. The span is not copied
// here: the caller keeps the bytes alive until the call completes. With finish false the send side
// stays open for more.
Task<std::expected<qor_quic::BiStream, qor_quic::Error>> raw_request(
    qor_quic::Connection conn, std::span<const std::uint8_t> bytes, bool finish) {
  auto s = co_await conn.open_bi();
  if (!s) co_return std::unexpected(s.error());
  if (!bytes.empty()) {
    auto w = co_await s->send.write_all(bytes);
    if (!w) co_return std::unexpected(w.error());
  }
  if (finish) (void)s->send.finish();
  co_return std::move(*s);
}

Task<std::expected<Answer, qor_quic::Error>> ask(qor_quic::Connection conn, qor_cbor::Map request) {
  auto frame = qor_net::frame::encode_frame(request);
  // An oversized request throws, while stream failures come back as errors.
  if (!frame) throw std::invalid_argument("request over the frame limit");
  auto s = co_await raw_request(std::move(conn), *frame, true);
  if (!s) co_return std::unexpected(s.error());
  auto answer = co_await read_answer(s->recv);
  co_return answer;
}

Task<std::expected<BlobAnswer, qor_quic::Error>> ask_blob(qor_quic::Connection conn,
                                                          qor_transfer::fetch_msg::GetBlob ask) {
  auto frame = qor_net::frame::encode_frame(ask.to_map());
  if (!frame) throw std::invalid_argument("request over the frame limit");
  auto s = co_await raw_request(std::move(conn), *frame, true);
  if (!s) co_return std::unexpected(s.error());
  auto got = co_await qor_net::frame::read_frame(s->recv, qor_net::frame::max_frame);
  if (!got) co_return std::unexpected(frame_failure(got.error()));
  if (!*got) co_return std::unexpected(qor_quic::Error::stream_closed());
  BlobAnswer a;
  a.map = **got;
  // A map that does not parse as a blob header leaves header unset; the raw map and the bytes
  // after it are still returned.
  if (auto h = qor_transfer::fetch_msg::BlobHeader::from_map(a.map)) a.header = *h;
  a.end = co_await stream_end(s->recv, &a.bytes);
  co_return a;
}

std::vector<std::uint8_t> padded_request(std::uint64_t type, std::size_t body_bytes) {
  // {0: type, 9: bytes(n)}: 1 (map) + head of type + 1 (key 9) + bytes head
  // + n. Find n so that the body is exactly body_bytes.
  for (std::size_t n = body_bytes; n + 1 > 0; --n) {
    // The bytes head grows with n, so some sizes cannot be met. With type 1, n = 23 gives a body
    // of 28 and n = 24 gives 30, so 30 is found but 29 ends in the throw.
    const qor_cbor::Map m = qor_cbor::Map{}.with(0, type).with(9, qor_cbor::Bytes(n, 0x5a));
    auto f = qor_net::frame::encode_frame(m);
    if (f && f->size() == body_bytes + qor_net::frame::prefix_size) return *f;
    if (n == 0) break;
  }
  throw std::invalid_argument("no padded request of that size");
}

}  // namespace qor_testkit::phone
