/*
 * Acts as the phone in tests: it binds an endpoint on loopback, dials a computer and sends photo
 * files over one-way streams. A transfer reads the whole file, writes a framed header, then the
 * body from the requested offset, and finishes the stream. Faults can pause it, cut it short or
 * make the body disagree with the header. The closing record with hash and size is built
 * separately, by reading the file again, so the file must not change in between.
 */
#include "qor/testkit/phone/phone.hpp"

#include <fstream>

#include "qor/async/select.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/record/formats/hasher.hpp"

namespace qor_testkit::phone {

namespace msg = qor_transfer::msg;
using qor_quic::Error;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Grows by one chunk and trims to what was read: 100,000 bytes arrive as 65,536 and 34,464. A file
// that cannot be opened gives an empty result, just like an empty file.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  while (in) {
    const auto had = bytes.size();
    bytes.resize(had + kChunk);
    in.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(kChunk));
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

// A paused phone still hears the computer: the wait ends at `resume` or
// when the computer asks it to stop sending (that code, as the error a
// write would have given).
Task<std::expected<void, Error>> pause(qor_quic::SendStream& stream,
                                       std::optional<qor_async::Notify> resume) {
  // Never notified, so without a resume only the computer or a failing connection ends the pause.
  qor_async::Notify never;
  qor_async::Notify& until = resume ? *resume : never;
  auto r = co_await qor_async::select(until.notified(), stream.stopped());
  if (r.index() == 0) co_return std::expected<void, Error>{};
  auto stopped = std::get<1>(std::move(r));
  if (!stopped) co_return std::unexpected(stopped.error());
  if (*stopped) co_return std::unexpected(Error::stream_stopped(**stopped));
  // The wait ended with neither an error nor a stop code, so the sender carries on and a later
  // write shows any trouble.
  co_return std::expected<void, Error>{};
}

}  // namespace

msg::FileDone file_done(const FileToSend& file, bool wrong_hash) {
  auto bytes = read_all(file.path);
  qor_record::crypto::Hasher h;
  h.update(bytes);
  // Only the hash is spoiled: the size still comes from the bytes read.
  if (wrong_hash) h.update(std::string_view("not these bytes"));
  return msg::FileDone{file.item_id, file.part, h.finalize(), bytes.size()};
}

// The connection and file are taken by value, so the coroutine keeps them across its suspensions.
// The stream is handed back in Sent after a finish or a planned cut; on an error only the error
// returns, without the count of bytes sent.
Task<std::expected<Sent, Error>> send_file(qor_quic::Connection conn, FileToSend file,
                                           Faults faults) {
  auto bytes = read_all(file.path);
  auto opened = co_await conn.open_uni();
  if (!opened) co_return std::unexpected(opened.error());
  Sent sent{0, std::move(*opened)};

  // States the size of the whole file, not of the part after the offset, and is built before
  // body_delta applies, so the header keeps the true size.
  msg::FileHeader header{file.item_id, file.part, file.offset, bytes.size(), file.photo_hash};
  qor_cbor::Map map = header.to_map();
  if (faults.first_type) map.insert(0, *faults.first_type);
  auto frame = qor_net::frame::encode_frame(map);
  if (!frame) co_return std::unexpected(Error::stream_reset(0));
  std::span<const std::uint8_t> head(*frame);
  if (faults.pause_in_header) {
    // The second half goes out with the ordinary write below, so a resumed header arrives
    // complete.
    const auto half = head.size() / 2;
    if (auto w = co_await sent.stream.write_all(head.first(half)); !w)
      co_return std::unexpected(w.error());
    head = head.subspan(half);
    if (auto p = co_await pause(sent.stream, faults.resume); !p)
      co_return std::unexpected(p.error());
  }
  if (auto w = co_await sent.stream.write_all(head); !w) co_return std::unexpected(w.error());

  if (faults.body_delta > 0)
    bytes.insert(bytes.end(), static_cast<std::size_t>(faults.body_delta), 0);
  std::size_t end = bytes.size();
  // With 1000 bytes, a delta of -200 and an offset of 300, end is 800 and bytes 300 to 799 are
  // sent.
  if (faults.body_delta < 0)
    end -= std::min<std::size_t>(end, static_cast<std::size_t>(-faults.body_delta));
  // An offset at or past the end sends no body; the loop is skipped, along with its cut and stall,
  // and the stream simply finishes.
  std::size_t at = std::min<std::size_t>(file.offset, end);
  bool stalled = false;
  while (at < end) {
    std::size_t n = std::min(kChunk, end - at);
    // Both limits count body bytes sent in this call, not positions in the file. The subtraction
    // cannot wrap, because reaching the cut returns and reaching the stall sets stalled.
    if (faults.cut_after) n = std::min<std::size_t>(n, *faults.cut_after - sent.body_bytes);
    if (faults.stall_after && !stalled) {
      n = std::min<std::size_t>(n, *faults.stall_after - sent.body_bytes);
    }
    if (n > 0) {
      auto w = co_await sent.stream.write_all(std::span(bytes).subspan(at, n));
      if (!w) co_return std::unexpected(w.error());
      at += n;
      sent.body_bytes += n;
    }
    // Checked before the stall, so a cut at the same count wins. A cut at 100,000 sends pieces of
    // 65,536 and 34,464, then resets.
    if (faults.cut_after && sent.body_bytes >= *faults.cut_after) {
      (void)sent.stream.reset(qor_net::codes::ErrorCode::cancelled.code());
      co_return sent;
    }
    if (faults.stall_after && !stalled && sent.body_bytes >= *faults.stall_after) {
      stalled = true;
      if (auto p = co_await pause(sent.stream, faults.resume); !p)
        co_return std::unexpected(p.error());
    }
  }
  (void)sent.stream.finish();
  co_return sent;
}

std::expected<Phone, Error> Phone::make(qor_async::asio::any_io_executor ex,
                                        qor_quic::SecretKey key, qor_clock::SharedClock clock) {
  qor_quic::EndpointConfig c;
  c.secret_key = key;
  // Port 0 lets the system choose a free port, so several phones can run side by side.
  c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
  c.clock = std::move(clock);
  auto e = qor_quic::Endpoint::bind(std::move(ex), std::move(c));
  if (!e) return std::unexpected(e.error());
  return Phone(std::move(*e));
}

Task<std::expected<qor_quic::Connection, Error>> Phone::dial(
    qor_record::ids::DeviceId computer, std::vector<qor_quic::SocketAddr> addrs, std::string alpn) {
  co_return co_await endpoint_.connect(computer, std::move(addrs), std::move(alpn));
}

}  // namespace qor_testkit::phone
