#pragma once
// The phone's half of the fetch protocol ("qor/fetch/1"): one request per
// bidirectional stream, its answer read back as the phone would, the blob
// header and the raw bytes that follow it, and the raw stream for the
// faults a phone can make (oversized or partial frames, silence).
//
//   auto a = co_await ask(conn, TimelineQuery{}.to_map());   // first answer map
//   auto b = co_await ask_blob(conn, GetBlob{hash, 3});       // header + bytes + how it ended

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/quic/quic.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"

namespace qor_testkit::phone {

using qor_quic::Task;

inline constexpr std::string_view kFetchAlpn = "qor/fetch/1";

// How an answer stream ended after what was read.
struct StreamEnd {
  bool finished = false;               // the computer finished it
  std::optional<std::uint64_t> reset;  // the computer reset it with this code
};

struct Answer {
  qor_cbor::Map map;
  StreamEnd end;
};

// Opens a stream, writes the request frame, finishes the sending side and
// reads the first answer frame and how the stream ended after it. The
// error is the QUIC layer's, or a stream that ended without a frame
// (`stream_closed`), or the stream reset before a frame (`stream_stopped`
// with the code).
Task<std::expected<Answer, qor_quic::Error>> ask(qor_quic::Connection conn, qor_cbor::Map request);

struct BlobAnswer {
  qor_transfer::fetch_msg::BlobHeader header;
  qor_cbor::Map map;  // the header as it came
  std::vector<std::uint8_t> bytes;
  StreamEnd end;
};

// As `ask`, then the header read and every byte that follows it, to the
// stream's end or reset.
Task<std::expected<BlobAnswer, qor_quic::Error>> ask_blob(qor_quic::Connection conn,
                                                          qor_transfer::fetch_msg::GetBlob ask);

// A stream with these raw bytes written (and finished when `finish`).
Task<std::expected<qor_quic::BiStream, qor_quic::Error>> raw_request(
    qor_quic::Connection conn, std::span<const std::uint8_t> bytes, bool finish);

// Reads one answer frame from an open stream and how it ended after it.
Task<std::expected<Answer, qor_quic::Error>> read_answer(qor_quic::RecvStream& recv);

// A frame of `body_bytes` bytes whose body is a deterministic CBOR map {0:
// type, 9: filler bytes}; for the request size limits.
std::vector<std::uint8_t> padded_request(std::uint64_t type, std::size_t body_bytes);

}  // namespace qor_testkit::phone
