#pragma once
// The phone's half of a drop: one bidirectional stream carrying the upload
// length, the signed upload envelope, the sealed length and the sealed
// file, then the phone's end of the stream and the computer's one-byte
// answer. Knobs make the faults a slow, broken or careless phone makes.
//
//   auto drop = seal_drop(sealer, home_id, plaintext, item, created_ms);
//   auto conn = co_await phone.dial(home_id, addrs, "qor/drop/1");
//   auto r = co_await send_drop(*conn, drop);
//   r->answer;   // 0 stored, 1 already_held, 2 refused, 3 try_later

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qor/async/async.hpp"
#include "qor/quic/quic.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/phone/drop_sealer.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_testkit::phone {

using qor_quic::Task;

inline constexpr std::string_view kDropAlpn = "qor/drop/1";

// What goes on the wire, before any fault.
struct SealedDrop {
  ByteVec upload;
  // magic, header, sealed metadata and data: L bytes.
  ByteVec sealed;
  // Where the sealed data begins in `sealed`.
  std::size_t data_at = 0;
};

// The photo's description as the metadata carries it: the item's map with
// its size and hash taken from the plaintext.
qor_transfer::msg::ManifestItem drop_item(std::span<const std::uint8_t> plaintext,
                                          std::string item_id = "DROP-1");

// Seals the plaintext with the item as its metadata, for `recipient`, the
// upload created at `created_ms`. `edit_upload` runs on the upload's body.
SealedDrop seal_drop(const DropSealer& sealer, const qor_record::ids::DeviceId& recipient,
                     std::span<const std::uint8_t> plaintext,
                     const qor_transfer::msg::ManifestItem& item, std::uint64_t created_ms,
                     std::function<void(qor_cbor::Map&)> edit_upload = {});

struct DropFaults {
  // The 2-byte upload length sent in place of the envelope's (the envelope
  // is then cut or padded to it).
  std::optional<std::uint16_t> upload_length;
  // The 8-byte sealed length sent in place of the file's.
  std::optional<std::uint64_t> sealed_length;
  // Stops after this many bytes of the whole stream until `resume`.
  std::optional<std::uint64_t> stall_after;
  // Ends the stream after this many bytes of the whole stream.
  std::optional<std::uint64_t> end_after;
  // Bytes sent after the sealed file.
  std::size_t extra_bytes = 0;
  // Keeps the stream open after the file until `resume`.
  bool hold_open = false;
  // Flips one byte of the sealed file at this offset.
  std::optional<std::size_t> flip_at;
  std::optional<qor_async::Notify> resume;
};

struct DropSent {
  std::uint64_t bytes = 0;
  // The computer's answer; none when the stream ended or broke without one.
  std::optional<std::uint8_t> answer;
};

Task<std::expected<DropSent, qor_quic::Error>> send_drop(qor_quic::Connection conn, SealedDrop drop,
                                                         DropFaults faults = {});

}  // namespace qor_testkit::phone
