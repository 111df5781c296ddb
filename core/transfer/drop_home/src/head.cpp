// The drop stream up to its sealed data: the upload, its signer and fit,
// the sealed file's header, the decryptor and the metadata, and the
// lengths that must agree.

#include <algorithm>
#include <array>
#include <limits>

#include "qor/applog/event.hpp"
#include "qor/crypto/drop/format.hpp"
#include "qor/crypto/drop/header.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/transfer/drop_home/receiver.hpp"

namespace qor_transfer::drop_home {

namespace seal = qor_crypto::drop_seal;

namespace {

// Big-endian, first byte highest: the bytes 0x01, 0x00 give 256. Eight bytes fill the result, so a
// longer span would lose its leading bytes.
std::uint64_t be(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

// One read may bring fewer bytes than asked, so it loops until the buffer is full. An empty buffer
// succeeds without touching the source.
asio::awaitable<bool> fill(ByteSource& source, std::span<std::uint8_t> buf) {
  std::size_t at = 0;
  while (at < buf.size()) {
    auto r = co_await source.read_some(buf.subspan(at));
    if (!r || !*r) co_return false;
    at += **r;
  }
  co_return true;
}

// Compares before adding, because an unsigned sum past the maximum would wrap to a small number
// and pass a length or time check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

TakeEnd ended_by(const qor_crypto::drop_seal::DropError& e) {
  return TakeEnd::drained(e.kind() == seal::DropError::Kind::Io ? DropAnswer::try_later
                                                                : DropAnswer::refused);
}

// The limit covers the whole buffer, not each piece, so a sender trickling single bytes cannot
// stretch it. The outer result is the timeout's, the inner one is what `fill` returned.
asio::awaitable<bool> read_within(ByteSource& source, std::span<std::uint8_t> buf,
                                  qor_clock::SharedClock clock, std::chrono::seconds limit) {
  auto r = co_await qor_async::timeout(std::move(clock), limit, fill(source, buf));
  co_return r&&* r;
}

std::optional<PersonId> phone_person(const qor_net::shared::SharedRecord& record,
                                     const DeviceId& device) {
  // Membership and role are read in one call on the record, so both answers come from the same
  // state.
  return record.read([&](const qor_record::record::FamilyRecord& r) -> std::optional<PersonId> {
    const auto& state = r.state();
    if (!state.is_member(device) || state.role(device) != qor_record::state::Role::phone) {
      return std::nullopt;
    }
    return state.device_person(device);
  });
}

std::uint64_t sealed_data_length(std::uint64_t size) {
  // An empty photo still counts one chunk; 1,048,576 bytes make one and 1,048,577 make two.
  // Testing the remainder avoids the overflow that rounding up by addition would risk near the
  // maximum.
  const std::uint64_t chunks =
      std::max<std::uint64_t>(1, size / seal::kChunkSize + (size % seal::kChunkSize ? 1 : 0));
  return saturating_add(size, seal::kTagLength * chunks);
}

asio::awaitable<std::variant<DropHead, TakeEnd>> take_head(ByteSource& source,
                                                           const HeadContext& ctx, DropNote& note) {
  const auto refused = TakeEnd::drained(DropAnswer::refused);

  std::array<std::uint8_t, 2> n_field{};
  if (!co_await read_within(source, n_field, ctx.clock, kHeadWait)) co_return TakeEnd::broken();
  const auto n = static_cast<std::size_t>(be(n_field));
  // The field can say up to 65,535, so it is bounded before the buffer is allocated.
  if (n == 0 || n > kMaxUploadLength) co_return refused;
  std::vector<std::uint8_t> envelope(n);
  if (!co_await read_within(source, envelope, ctx.clock, kHeadWait)) co_return TakeEnd::broken();
  std::array<std::uint8_t, 8> l_field{};
  if (!co_await read_within(source, l_field, ctx.clock, kHeadWait)) co_return TakeEnd::broken();
  // Only a claim so far: it must equal the total length in the upload below, and the header,
  // metadata and photo size must add up to it at the end.
  const std::uint64_t sealed_length = be(l_field);

  auto upload = seal::DropUpload::open(envelope);
  if (!upload) co_return ended_by(upload.error());
  // Read once, so the age check and the part file's metadata use the same moment.
  const std::uint64_t now = ctx.clock->wall_ms();
  const DeviceId signer = upload->signer.device_id();

  auto person = ctx.person_of(signer);
  if (!person) {
    qor_applog::info(kLog, "a drop was refused: the sender is not a phone of the family",
                     {qor_applog::text("phone", signer.short_text())});
    co_return refused;
  }
  // From here on `serve` drains the stream before a refusal. Senders turned away earlier get their
  // answer without having more of their bytes read.
  note.phone_known = true;

  // A created time ahead of this clock counts as age 0.
  const std::uint64_t age = now > upload->time_ms ? now - upload->time_ms : 0;
  // With now at 1,000,000,000 ms, created times from 395,200,000 to 1,000,600,000 fit: seven days
  // back, ten minutes ahead. The length cap is applied here, before any of the sealed file is
  // read.
  const bool fits = upload->recipient.device_id() == ctx.me && upload->family == ctx.family &&
                    upload->time_ms <= saturating_add(now, kMaxAheadMs) && age <= kMaxAgeMs &&
                    upload->total_length == sealed_length && sealed_length <= kMaxSealedLength;
  if (!fits) {
    qor_applog::info(kLog, "a drop was refused: the envelope does not fit this Photo home",
                     {qor_applog::text("phone", signer.short_text())});
    co_return refused;
  }

  std::array<std::uint8_t, 12> start{};
  if (!co_await read_within(source, start, ctx.clock, kBodyWait)) co_return TakeEnd::broken();
  if (!std::equal(seal::kMagic.begin(), seal::kMagic.end(), start.begin())) co_return refused;
  // The header's length sits in bytes 8 to 11, and is bounded before it sizes a buffer.
  const auto h = be(std::span(start).subspan(8));
  if (h < 1 || h > seal::kMaxEnvelopeLength) co_return refused;
  std::vector<std::uint8_t> header_envelope(h);
  if (!co_await read_within(source, header_envelope, ctx.clock, kBodyWait)) {
    co_return TakeEnd::broken();
  }

  auto header = seal::DropHeader::from_envelope(header_envelope);
  if (!header) co_return ended_by(header.error());
  // Ties the sealed file to the upload: without the hash comparison, a header from another drop by
  // the same sender would pass.
  if (header->sender != upload->signer || header->header_hash() != upload->header_hash ||
      header->family != ctx.family) {
    co_return refused;
  }
  auto decryptor = header->decryptor(*ctx.keys);
  if (!decryptor) co_return ended_by(decryptor.error());

  std::array<std::uint8_t, 4> m_field{};
  if (!co_await read_within(source, m_field, ctx.clock, kBodyWait)) co_return TakeEnd::broken();
  // The decryptor judges the length field first; the buffer is sized only from the value it
  // returns.
  auto m = decryptor->metadata_len(m_field);
  if (!m) co_return ended_by(m.error());
  std::vector<std::uint8_t> sealed_metadata(*m);
  if (!co_await read_within(source, sealed_metadata, ctx.clock, kBodyWait)) {
    co_return TakeEnd::broken();
  }
  auto metadata = decryptor->open_metadata(sealed_metadata);
  if (!metadata) co_return ended_by(metadata.error());
  const std::span<const std::uint8_t> plain(metadata->data(), metadata->size());
  auto facts = seal::metadata_facts(plain);
  if (!facts) co_return ended_by(facts.error());
  auto item = msg::ManifestItem::from_sealed_metadata(plain);
  if (!item) co_return refused;
  const Hash32 hash{facts->hash};
  // Two parsers read the same plain bytes. Both must see the same size and hash, since the item
  // goes into the part's metadata while the facts steer the lengths and the final hash check.
  if (item->size != facts->size || item->hash != hash) co_return refused;

  // The 16 is the 12 start bytes plus the 4-byte metadata length. With h = 300 and m = 200 the
  // overhead is 516. The `<` test must come first, or the unsigned subtraction would wrap.
  const std::uint64_t overhead = h + *m + 16;
  if (sealed_length < overhead || sealed_length - overhead != sealed_data_length(facts->size)) {
    co_return refused;
  }

  // The last field now equals `sealed_data_length` of the size, so `take` can count it down to
  // zero and expect the stream to end there.
  co_return DropHead{*upload,          now,         *person, std::move(*decryptor),
                     std::move(*item), facts->size, hash,    sealed_length - overhead};
}

}  // namespace qor_transfer::drop_home
