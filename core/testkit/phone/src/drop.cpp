/*
 * Builds a sealed photo drop for tests and sends it over one bidirectional stream, with faults on
 * request. Sealing yields the file bytes and a signed upload envelope naming their length, so the
 * file is sealed first. Sending puts both in one buffer, each behind a big-endian length, then
 * writes it in pieces that can stop early or stall. The computer's one-byte answer is picked up
 * during a pause or after the last write.
 */
#include "qor/testkit/phone/drop.hpp"

#include <algorithm>

#include "qor/async/select.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_testkit::phone {

namespace msg = qor_transfer::msg;
using qor_quic::Error;

namespace {

void put_be(ByteVec& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Size and hash come from the plaintext, so they match whatever bytes the test seals; the other
// fields are fixed, which keeps items equal between runs.
msg::ManifestItem drop_item(std::span<const std::uint8_t> plaintext, std::string item_id) {
  msg::ManifestItem it;
  it.item_id = std::move(item_id);
  it.file_name = "IMG_0001.jpg";
  it.size = plaintext.size();
  it.taken_ms = 1'700'000'000'000;
  it.offset_min = 60;
  it.format = "jpg";
  it.media = msg::ManifestItem::media_photo;
  it.hash = qor_record::crypto::blake3_256(plaintext);
  it.source_modified_ms = 1'700'000'000'500;
  return it;
}

SealedDrop seal_drop(const DropSealer& sealer, const qor_record::ids::DeviceId& recipient,
                     std::span<const std::uint8_t> plaintext, const msg::ManifestItem& item,
                     std::uint64_t created_ms, std::function<void(qor_cbor::Map&)> edit_upload) {
  const auto metadata = qor_cbor::Value(item.to_value()).encode();
  const auto sealed_metadata = sealer.seal_metadata(metadata);
  SealedDrop d;
  d.sealed = sealer.file(sealed_metadata, sealer.seal_chunks(plaintext));
  // Offset of the first sealed chunk. The 16 covers the magic and the two 4-byte lengths that
  // file() writes, so a 300-byte envelope and 100 bytes of sealed metadata give 416.
  d.data_at = 16 + sealer.header_envelope().size() + sealed_metadata.size();
  d.upload = sealer.upload_envelope(ids::PublicKey::from_device_id(recipient), d.sealed.size(),
                                    sign::Purpose::drop_upload, [&](qor_cbor::Map& body) {
                                      // The edit runs after the time is set and before the
                                      // envelope is signed, so it can change key 6 too and the
                                      // signature still matches.
                                      body.insert(6, created_ms);
                                      if (edit_upload) edit_upload(body);
                                    });
  return d;
}

Task<std::expected<DropSent, Error>> send_drop(qor_quic::Connection conn, SealedDrop drop,
                                               DropFaults faults) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  auto& [send, recv] = *opened;

  ByteVec wire;
  const std::uint16_t n =
      faults.upload_length ? *faults.upload_length : static_cast<std::uint16_t>(drop.upload.size());
  put_be(wire, n, 2);
  // Cut or zero-padded to n, so the envelope on the wire has the length its prefix states. The
  // sealed length below can differ from the bytes that follow it.
  drop.upload.resize(n, 0);
  wire.insert(wire.end(), drop.upload.begin(), drop.upload.end());
  put_be(wire, faults.sealed_length ? *faults.sealed_length : drop.sealed.size(), 8);
  if (faults.flip_at && *faults.flip_at < drop.sealed.size()) drop.sealed[*faults.flip_at] ^= 0x01;
  wire.insert(wire.end(), drop.sealed.begin(), drop.sealed.end());
  wire.insert(wire.end(), faults.extra_bytes, 0x5a);

  qor_async::Notify never;
  qor_async::Notify& resume = faults.resume ? *faults.resume : never;
  DropSent sent;
  std::array<std::uint8_t, 1> answer{};
  // A paused phone still hears the computer: its answer, or the end of the
  // connection, ends the pause and the drop.
  auto wait = [&]() -> Task<bool> {
    auto r = co_await qor_async::select(resume.notified(), send.stopped(), recv.read_some(answer));
    if (r.index() == 0) co_return true;
    if (r.index() == 2) {
      auto got = std::get<2>(std::move(r));
      if (got && *got && **got == 1) sent.answer = answer[0];
    }
    co_return false;
  };
  std::size_t end = wire.size();
  if (faults.end_after) end = std::min<std::size_t>(end, *faults.end_after);
  bool stalled = false;
  while (sent.bytes < end) {
    std::size_t piece = std::min<std::size_t>(64 * 1024, end - sent.bytes);
    if (faults.stall_after && !stalled) {
      // Cannot wrap: the piece that reaches stall_after also sets stalled. A stall at 0 gives an
      // empty piece and pauses before the first write.
      piece = std::min<std::size_t>(piece, *faults.stall_after - sent.bytes);
    }
    if (piece > 0) {
      auto w = co_await send.write_all(std::span(wire).subspan(sent.bytes, piece));
      // A failed write ends the sending but not the drop, since an answer may still be there to
      // read.
      if (!w) break;
      sent.bytes += piece;
    }
    if (faults.stall_after && !stalled && sent.bytes >= *faults.stall_after) {
      stalled = true;
      if (!co_await wait()) co_return sent;
    }
  }
  if (faults.hold_open && !co_await wait()) co_return sent;
  (void)send.finish();
  auto r = co_await recv.read_some(answer);
  if (r && *r && **r == 1) sent.answer = answer[0];
  co_return sent;
}

}  // namespace qor_testkit::phone
