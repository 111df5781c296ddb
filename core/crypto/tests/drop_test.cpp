// Opening sealed drops: round trips in random slices, and every refusal.

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "qor/crypto/device.hpp"
#include "qor/crypto/drop/aead.hpp"
#include "qor/crypto/drop/header.hpp"
#include "qor/crypto/drop/upload.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/phone/drop_sealer.hpp"

namespace qor_crypto::drop_seal {
namespace {

using qor_testkit::phone::ByteVec;
using qor_testkit::phone::DropSealer;

// A sink that records what reached it and can be told to fail.
class MemorySink : public DropSink {
 public:
  // A refused write records nothing, so data holds just the bytes the sink accepted.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    if (fail_write) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    data.insert(data.end(), bytes.begin(), bytes.end());
    ++writes;
    return {};
  }
  std::expected<void, std::error_code> flush() override {
    if (fail_flush) return std::unexpected(std::make_error_code(std::errc::io_error));
    ++flushes;
    return {};
  }
  ByteVec data;
  int writes = 0;
  int flushes = 0;
  bool fail_write = false;
  bool fail_flush = false;
};

// The same fill byte gives the same device. Tests rely on this when they address a drop to
// keys_of(1) and open it with a device built the same way.
device::SharedDeviceKeys keys_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> root{};
  root.fill(fill);
  return device::DeviceRootSecret::from_bytes(root).device_keys();
}

// A recipient is named by its signing key and reached through its X25519 key. The two are separate
// fields, which lets DropKeyUnwrap pair one device's name with another device's key.
qor_testkit::phone::DropRecipientKey recipient_of(const device::DeviceKeys& keys) {
  return {ids::PublicKey(keys.public_key()), keys.x25519_public()};
}

ids::FamilyId family() {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0x42);
  return ids::FamilyId{bytes};
}

const sign::SigningKey& phone_key() {
  static const sign::SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x17);
    return sign::SigningKey::from_seed(seed);
  }();
  return key;
}

// The fixed seed makes the content repeatable, and the standard defines the output of mt19937
// exactly, so it is the same on every platform.
ByteVec random_bytes(std::size_t n, std::uint32_t seed) {
  ByteVec out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

ByteVec concat(const std::vector<ByteVec>& parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The order of the members matters: the sealer's initialiser reads *home, so home has to be
// declared, and thereby built, first.
struct Fixture {
  device::SharedDeviceKeys home = keys_of(1);
  DropSealer sealer{phone_key(), family(), {recipient_of(*home)}};
};

// Runs the receiver's steps from the header envelope on; the data is pushed
// in the given slice sizes (cycled).
std::expected<DropOpened, DropError> open_drop(const DropSealer& sealer,
                                               const device::DeviceKeys& keys,
                                               const ByteVec& sealed_metadata, const ByteVec& data,
                                               MemorySink& sink,
                                               std::vector<std::size_t> slices = {}) {
  // The steps run in the order a receiver meets them: header, key unwrap, metadata length,
  // metadata, data, end. The first refusal is handed back as it is, so a test can tell from the
  // error kind which step stopped the drop.
  auto header = DropHeader::from_envelope(sealer.header_envelope());
  if (!header) return std::unexpected(header.error());
  auto decryptor = header->decryptor(keys);
  if (!decryptor) return std::unexpected(decryptor.error());
  std::array<std::uint8_t, 4> len{};
  const auto n = static_cast<std::uint32_t>(sealed_metadata.size());
  // The length field is big-endian: 300 is sent as 00 00 01 2c.
  len = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto length = decryptor->metadata_len(len);
  if (!length) return std::unexpected(length.error());
  auto metadata = decryptor->open_metadata(sealed_metadata);
  if (!metadata) return std::unexpected(metadata.error());
  // Without given sizes the data goes in as one push. The list must not be empty once there is
  // data, because the loop takes i modulo its size, and a list of nothing but zeros would never
  // advance.
  if (slices.empty()) slices.push_back(data.size() == 0 ? 1 : data.size());
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t take = std::min(slices[i % slices.size()], data.size() - at);
    auto pushed = decryptor->push(std::span(data).subspan(at, take), sink);
    if (!pushed) return std::unexpected(pushed.error());
    // However large the slices are, between pushes the decryptor may hold at most one sealed chunk
    // and one byte more, so its memory use does not grow with the size of the drop.
    EXPECT_LE(decryptor->buffered(), kSealedChunkSize + 1);
    at += take;
  }
  return decryptor->finish(sink);
}

// The metadata is a CBOR map made to fit the plaintext. The refusal tests change its key 3, the
// size, or key 12, the hash, to make it disagree with the data.
ByteVec metadata_bytes(const ByteVec& plaintext) {
  return qor_cbor::Value(DropSealer::metadata_for(plaintext)).encode();
}

TEST(DropRoundTrip, SizesAroundChunkBoundariesInRandomSlices) {
  Fixture f;
  std::mt19937 gen(99);
  // The sizes sit on both sides of the borders: nothing, a single byte, values around 65536,
  // exactly one full chunk, and one byte more, which needs a second chunk.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           kChunkSize, kChunkSize + 1}) {
    SCOPED_TRACE(size);
    const ByteVec plaintext = random_bytes(size, static_cast<std::uint32_t>(size));
    const auto chunks = f.sealer.seal_chunks(plaintext);
    // Rounds up, but never below one: an empty drop still has a chunk, which carries the mark for
    // the end. One full chunk stays one, and a byte more makes two.
    EXPECT_EQ(chunks.size(), std::max<std::size_t>(1, (size + kChunkSize - 1) / kChunkSize));
    // The last chunk holds 1 to kChunkSize bytes unless the drop is empty. For kChunkSize + 1
    // bytes the remainder is 0 and the result 1, so with the tag it is 17 bytes; for exactly
    // kChunkSize bytes the chunk is full, not empty.
    EXPECT_EQ(chunks.back().size(), (size == 0 ? 0 : (size - 1) % kChunkSize + 1) + kTagLength);

    std::vector<std::size_t> slices;
    std::uniform_int_distribution<std::size_t> dist(1, 2 * kSealedChunkSize);
    // Every fourth slice is tiny (1, 5, 9 and 13 bytes) and the others reach up to two sealed
    // chunks, so chunk borders can fall inside a slice as well as between slices. The distribution
    // is not fixed by the standard, so the sizes may differ between standard libraries.
    for (int i = 0; i < 16; ++i) slices.push_back(i % 4 == 0 ? 1 + i : dist(gen));
    MemorySink sink;
    auto opened = open_drop(f.sealer, *f.home, f.sealer.seal_metadata(metadata_bytes(plaintext)),
                            concat(chunks), sink, slices);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(sink.data, plaintext);
    // One flush for the whole drop, however many writes there were.
    EXPECT_EQ(sink.flushes, 1);
    EXPECT_EQ(opened->size, size);
    auto facts = metadata_facts(opened->metadata.span());
    ASSERT_TRUE(facts);
    // The hash announced in the metadata has to be the one reported for the opened content.
    EXPECT_EQ(facts->hash, opened->hash);
  }
}

TEST(DropRoundTrip, EmptyPushesAndTheFileLayout) {
  Fixture f;
  const ByteVec plaintext = random_bytes(kChunkSize + 1, 5);
  const auto chunks = f.sealer.seal_chunks(plaintext);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].size(), 17u);
  const ByteVec meta = f.sealer.seal_metadata(metadata_bytes(plaintext));
  const ByteVec file = f.sealer.file(meta, chunks);
  // Adds up 8 bytes, two fields of 4 bytes, the header envelope, the sealed metadata, and the
  // plaintext with 16 tag bytes per chunk, here 32 for two chunks.
  EXPECT_EQ(file.size(), 8 + 4 + f.sealer.header_envelope().size() + 4 + meta.size() +
                             plaintext.size() + 16 * chunks.size());

  auto header = DropHeader::from_envelope(f.sealer.header_envelope());
  ASSERT_TRUE(header);
  auto d = header->decryptor(*f.home);
  ASSERT_TRUE(d);
  // The metadata has to be opened before the first push; DataBeforeMetadataAndMetadataChecks shows
  // the refusal otherwise.
  ASSERT_TRUE(d->open_metadata(meta));
  MemorySink sink;
  const ByteVec data = concat(chunks);
  // Empty pushes before and after the data must change nothing; above all, one must not be taken
  // for the end of the drop.
  ASSERT_TRUE(d->push({}, sink));
  ASSERT_TRUE(d->push(data, sink));
  ASSERT_TRUE(d->push({}, sink));
  auto opened = d->finish(sink);
  ASSERT_TRUE(opened);
  EXPECT_EQ(sink.data, plaintext);
  // Used up: a second finish is refused.
  EXPECT_FALSE(d->finish(sink));
}

// What one kind of damage must lead to. Chunks count from 1, and 0 stands for the metadata; for
// ContentMismatch the number is not compared.
struct DamageCase {
  std::string name;
  DropError::Kind kind;
  std::uint64_t chunk;
  // How much plaintext the sink may have received: whole good chunks only.
  std::size_t authenticated_bytes;
};

TEST(DropRefusals, EachDamageHasItsOwnError) {
  Fixture f;
  // Two full chunks and a last one of 100 bytes, so there is a first, a middle and a final chunk
  // to damage.
  const ByteVec plaintext = random_bytes(2 * kChunkSize + 100, 7);
  const auto chunks = f.sealer.seal_chunks(plaintext);
  ASSERT_EQ(chunks.size(), 3u);
  const ByteVec meta = f.sealer.seal_metadata(metadata_bytes(plaintext));
  const std::span<const std::uint8_t> p(plaintext);

  // The three slice sizes repeat in turn and are not aligned to the chunks, so each kind of damage
  // is also met across slice borders.
  auto run = [&](const ByteVec& metadata, const ByteVec& data, MemorySink& sink) {
    return open_drop(f.sealer, *f.home, metadata, data, sink, {70000, 1048593, 3});
  };

  struct Built {
    DamageCase c;
    ByteVec metadata;
    ByteVec data;
  };
  std::vector<Built> cases;
  // Chunk 2 is held back as the possible last one, and opens only as not last.
  cases.push_back({{"final chunk missing", DropError::Kind::EndMissing, 2, kChunkSize},
                   meta,
                   concat({chunks[0], chunks[1]})});
  // The final chunk now stands in second place. It was sealed as number 3, so it does not open as
  // number 2, and the error names the place where it was found.
  cases.push_back({{"middle chunk removed", DropError::Kind::ChunkDamaged, 2, kChunkSize},
                   meta,
                   concat({chunks[0], chunks[2]})});
  ByteVec flipped = chunks[1];
  flipped[100] ^= 1;
  cases.push_back({{"flipped byte", DropError::Kind::ChunkDamaged, 2, kChunkSize},
                   meta,
                   concat({chunks[0], flipped, chunks[2]})});
  // Piece 1 is properly sealed but marked as last while more data follows. Its content must not
  // reach the sink, hence 0 bytes.
  cases.push_back(
      {{"last before the end", DropError::Kind::EndTooEarly, 1, 0},
       meta,
       concat({f.sealer.seal_piece(1, true, p.first(kChunkSize)), chunks[1], chunks[2]})});
  cases.push_back(
      {{"final chunk not marked last", DropError::Kind::EndMissing, 3, 2 * kChunkSize},
       meta,
       concat({chunks[0], chunks[1], f.sealer.seal_piece(3, false, p.subspan(2 * kChunkSize))})});
  ByteVec short_end = concat(chunks);
  // Leaves 10 bytes after two full chunks. That is less than a tag, so it cannot be a chunk at all
  // and counts as a missing end, not as damage.
  short_end.resize(2 * kSealedChunkSize + 10);
  cases.push_back(
      {{"fewer than 16 bytes at the end", DropError::Kind::EndMissing, 3, 2 * kChunkSize},
       meta,
       short_end});
  // Here 115 of the last chunk's 116 bytes remain. That is enough for a tag, so an attempt to open
  // it is possible and fails, which gives ChunkDamaged where the case before gives EndMissing.
  ByteVec cut_end = concat(chunks);
  cut_end.pop_back();
  cases.push_back(
      {{"last chunk cut short", DropError::Kind::ChunkDamaged, 3, 2 * kChunkSize}, meta, cut_end});
  ByteVec longer = concat(chunks);
  longer.push_back(0);
  cases.push_back(
      {{"a byte too many", DropError::Kind::ChunkDamaged, 3, 2 * kChunkSize}, meta, longer});
  ByteVec bad_meta = meta;
  bad_meta[0] ^= 1;
  cases.push_back(
      {{"damaged metadata", DropError::Kind::ChunkDamaged, 0, 0}, bad_meta, concat(chunks)});
  // The metadata is intact but sealed as a data chunk. The refusal shows that the two kinds of
  // piece cannot stand in for each other.
  cases.push_back({{"metadata sealed as a chunk", DropError::Kind::ChunkDamaged, 0, 0},
                   f.sealer.seal_piece(1, false, metadata_bytes(plaintext)),
                   concat(chunks)});

  // Size and hash can only be judged at the end, so in this case and the next the sink has already
  // received the whole plaintext when the drop is refused. Content in a sink therefore counts only
  // after finish() has succeeded.
  ByteVec wrong_size_meta =
      qor_cbor::Value(DropSealer::metadata_for(plaintext).with(3, plaintext.size() + 1)).encode();
  cases.push_back({{"size differs", DropError::Kind::ContentMismatch, 0, plaintext.size()},
                   f.sealer.seal_metadata(wrong_size_meta),
                   concat(chunks)});
  ByteVec other_hash =
      qor_cbor::Value(DropSealer::metadata_for(plaintext).with(12, std::array<std::uint8_t, 32>{}))
          .encode();
  cases.push_back({{"hash differs", DropError::Kind::ContentMismatch, 0, plaintext.size()},
                   f.sealer.seal_metadata(other_hash),
                   concat(chunks)});

  for (const auto& b : cases) {
    SCOPED_TRACE(b.c.name);
    MemorySink sink;
    auto opened = run(b.metadata, b.data, sink);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), b.c.kind) << opened.error().message();
    // Only these kinds are tied to a chunk, so the number is compared for them alone.
    if (b.c.kind == DropError::Kind::ChunkDamaged || b.c.kind == DropError::Kind::EndMissing ||
        b.c.kind == DropError::Kind::EndTooEarly) {
      EXPECT_EQ(opened.error().chunk_number(), b.c.chunk);
    }
    // Only authenticated chunks ever reached the sink, and it was not flushed.
    ASSERT_EQ(sink.data.size(), b.c.authenticated_bytes);
    // What did arrive must be an unchanged beginning of the plaintext. The size was asserted just
    // before, which keeps the comparison within bounds.
    EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), plaintext.begin()));
    EXPECT_EQ(sink.flushes, 0);
  }
}

// The sink's own error code has to come through for a failed write, so a caller can tell a full
// disk from other trouble. A failed flush also refuses the drop, even though all the data was
// written by then.
TEST(DropRefusals, SinkFailuresAreIoErrors) {
  Fixture f;
  const ByteVec plaintext = random_bytes(1000, 3);
  const ByteVec meta = f.sealer.seal_metadata(metadata_bytes(plaintext));
  const ByteVec data = concat(f.sealer.seal_chunks(plaintext));
  MemorySink failing_write;
  failing_write.fail_write = true;
  auto w = open_drop(f.sealer, *f.home, meta, data, failing_write);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), DropError::Kind::Io);
  EXPECT_EQ(w.error().io_error(), std::errc::no_space_on_device);

  MemorySink failing_flush;
  failing_flush.fail_flush = true;
  auto fl = open_drop(f.sealer, *f.home, meta, data, failing_flush);
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().kind(), DropError::Kind::Io);
  EXPECT_EQ(fl.error().code(), "io");
}

TEST(DropRefusals, DataBeforeMetadataAndMetadataChecks) {
  Fixture f;
  auto header = DropHeader::from_envelope(f.sealer.header_envelope());
  ASSERT_TRUE(header);
  {
    // Each block takes a new decryptor from the one header, so no state carries over from one
    // check to the next.
    auto d = header->decryptor(*f.home);
    ASSERT_TRUE(d);
    MemorySink sink;
    const ByteVec some(100, 1);
    auto pushed = d->push(some, sink);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), DropError::Kind::BadMetadata);
  }
  {
    auto d = header->decryptor(*f.home);
    ASSERT_TRUE(d);
    struct LenCase {
      std::uint32_t length;
      bool ok;
    };
    // The length counts the tag: 16 is an empty plaintext with its tag, and 65552 is the largest
    // plaintext, 65536 bytes, with its tag. The values next to these, 15 and 65553, are refused.
    for (auto [length, ok] : {LenCase{0, false}, LenCase{15, false}, LenCase{16, true},
                              LenCase{65552, true}, LenCase{65553, false}}) {
      std::array<std::uint8_t, 4> field = {
          static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
      auto got = d->metadata_len(field);
      EXPECT_EQ(got.has_value(), ok) << length;
      if (!ok) {
        EXPECT_EQ(got.error().kind(), DropError::Kind::BadMetadataLength);
      }
    }
  }
  // Plaintext of 65537 bytes does not fit the metadata length field.
  {
    auto d = header->decryptor(*f.home);
    ASSERT_TRUE(d);
    // open_metadata() applies the limit by itself, without a call to metadata_len() first. The
    // sealed form is 65553 bytes, one over the limit. The next check gives the same plaintext to
    // metadata_facts(), which has no length field to judge by and reports BadMetadata.
    auto opened = d->open_metadata(f.sealer.seal_metadata(ByteVec(65537, 0xa0)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), DropError::Kind::BadMetadataLength);
    EXPECT_EQ(metadata_facts(ByteVec(65537, 0xa0)).error().kind(), DropError::Kind::BadMetadata);
  }
  // Not a map, no key 12, key 3 of the wrong type.
  const std::vector<ByteVec> bad_metadata = {
      qor_cbor::Value(std::uint64_t{5}).encode(),
      qor_cbor::Value(qor_cbor::Map{}.with(3, 5)).encode(),
      qor_cbor::Value(qor_cbor::Map{}.with(3, "5").with(12, std::array<std::uint8_t, 32>{}))
          .encode(),
      qor_cbor::Value(qor_cbor::Map{}.with(3, 5).with(12, std::array<std::uint8_t, 31>{})).encode(),
      ByteVec{0xff},
  };
  for (const auto& m : bad_metadata) {
    auto d = header->decryptor(*f.home);
    ASSERT_TRUE(d);
    // The bytes are sealed correctly, so they pass decryption and it is the content that gets
    // refused.
    auto opened = d->open_metadata(f.sealer.seal_metadata(m));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), DropError::Kind::BadMetadata);
  }
}

TEST(DropHeaderReading, KeysTypesAndSignature) {
  auto home = keys_of(1);
  const auto recipients = std::vector{recipient_of(*home)};
  using Edit = std::function<void(qor_cbor::Map&)>;
  // One change to an otherwise valid header. No refusal means that the header must still be
  // accepted.
  struct Case {
    std::string name;
    Edit edit;
    std::optional<DropError::Kind> refusal;
  };
  const std::vector<Case> cases = {
      {"as sealed", {}, std::nullopt},
      {"key 40 is ignored", [](qor_cbor::Map& m) { m.insert(40, "later"); }, std::nullopt},
      {"key 9", [](qor_cbor::Map& m) { m.insert(9, 1); }, DropError::Kind::BadHeader},
      {"key 0", [](qor_cbor::Map& m) { m.insert(0, 1); }, DropError::Kind::BadHeader},
      {"text key", [](qor_cbor::Map& m) { m.insert("x", 1); }, DropError::Kind::BadHeader},
      {"version 2", [](qor_cbor::Map& m) { m.insert(1, 2); }, DropError::Kind::BadHeader},
      {"chunk size 65536", [](qor_cbor::Map& m) { m.insert(7, 65536); },
       DropError::Kind::BadHeader},
      {"no key 8", [](qor_cbor::Map& m) { m.remove(8); }, DropError::Kind::BadHeader},
      {"key 8 not a number", [](qor_cbor::Map& m) { m.insert(8, "x"); },
       DropError::Kind::BadHeader},
      {"short family", [](qor_cbor::Map& m) { m.insert(2, std::array<std::uint8_t, 15>{}); },
       DropError::Kind::BadHeader},
      {"short prefix", [](qor_cbor::Map& m) { m.insert(6, std::array<std::uint8_t, 18>{}); },
       DropError::Kind::BadHeader},
      {"no recipients", [](qor_cbor::Map& m) { m.insert(5, qor_cbor::Value::array({})); },
       DropError::Kind::BadHeader},
      {"nine recipients",
       [](qor_cbor::Map& m) {
         // Nine copies of the one valid entry, so each entry is well formed taken by itself.
         qor_cbor::Array nine(9, m.get_array(5)->front());
         m.insert(5, qor_cbor::Value::array(std::move(nine)));
       },
       DropError::Kind::BadHeader},
      {"recipient with an extra key",
       [](qor_cbor::Map& m) {
         // Inside a recipient, unknown keys are let through, even key 9, which is refused at the
         // top level of the header.
         qor_cbor::Map r = *m.get_array(5)->front().as_map();
         r.insert(3, "label");
         r.insert(9, 1);
         m.insert(5, qor_cbor::Value::array({r}));
       },
       std::nullopt},
      {"short wrapped key",
       [](qor_cbor::Map& m) {
         qor_cbor::Map r = *m.get_array(5)->front().as_map();
         r.insert(2, std::array<std::uint8_t, 47>{});
         m.insert(5, qor_cbor::Value::array({r}));
       },
       DropError::Kind::BadHeader},
      {"sender differs from signer",
       [](qor_cbor::Map& m) { m.insert(3, std::array<std::uint8_t, 32>{}); },
       DropError::Kind::BadSignature},
      // The signer is checked before the recipients and the chunk size.
      {"sender differs and chunk size 65536",
       [](qor_cbor::Map& m) {
         m.insert(3, std::array<std::uint8_t, 32>{});
         m.insert(7, 65536);
       },
       DropError::Kind::BadSignature},
      {"sender differs and no recipients",
       [](qor_cbor::Map& m) {
         m.insert(3, std::array<std::uint8_t, 32>{});
         m.insert(5, qor_cbor::Value::array({}));
       },
       DropError::Kind::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor_testkit::phone::SealerOptions options;
    // The edit takes effect before the header is signed, as the accepted case with key 40 shows.
    // The refusals therefore come from the header's content and not from a broken signature.
    options.edit_header = c.edit;
    DropSealer sealer(phone_key(), family(), recipients, options);
    auto header = DropHeader::from_envelope(sealer.header_envelope());
    if (!c.refusal) {
      ASSERT_TRUE(header) << header.error().message();
      EXPECT_EQ(header->sender, ids::PublicKey(phone_key().public_key()));
      EXPECT_EQ(header->family, family());
      EXPECT_EQ(header->recipients.size(), 1u);
      continue;
    }
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind(), *c.refusal);
  }

  qor_testkit::phone::SealerOptions wrong_purpose;
  // The header itself is valid and signed by the right key, but for the purpose of an upload. It
  // must not pass as a file header.
  wrong_purpose.header_purpose = sign::Purpose::drop_upload;
  DropSealer upload_signed(phone_key(), family(), recipients, wrong_purpose);
  EXPECT_EQ(DropHeader::from_envelope(upload_signed.header_envelope()).error().kind(),
            DropError::Kind::BadSignature);

  // Nothing at all, an empty CBOR map, and two bare integers: none can be read as an envelope, so
  // the answer is BadHeader before any signature comes into play.
  for (const ByteVec& junk : {ByteVec{}, ByteVec{0xa0}, ByteVec{0x01, 0x02}}) {
    EXPECT_EQ(DropHeader::from_envelope(junk).error().kind(), DropError::Kind::BadHeader);
  }
}

TEST(DropUploadReading, OpensAndRefuses) {
  Fixture f;
  const ids::PublicKey home_id(f.home->public_key());
  auto upload = DropUpload::open(f.sealer.upload_envelope(home_id, 12345));
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ(upload->signer, ids::PublicKey(phone_key().public_key()));
  EXPECT_EQ(upload->family, family());
  EXPECT_EQ(upload->recipient, home_id);
  EXPECT_EQ(upload->total_length, 12345u);
  EXPECT_EQ(upload->time_ms, 1767225600000u);
  auto header = DropHeader::from_envelope(f.sealer.header_envelope());
  ASSERT_TRUE(header);
  // The hash binds the upload to one header, so an upload cannot be matched with a different drop.
  EXPECT_EQ(upload->header_hash, header->header_hash());

  // The reverse of the header's purpose check: a body signed as a drop file is no upload.
  EXPECT_EQ(DropUpload::open(f.sealer.upload_envelope(home_id, 1, sign::Purpose::drop_file))
                .error()
                .kind(),
            DropError::Kind::BadSignature);
  using Edit = std::function<void(qor_cbor::Map&)>;
  // One needed key is missing, one has the wrong type, one is a byte short, and one carries
  // another version. The purpose is right in all four, so the refusal is BadUpload and not
  // BadSignature.
  for (const Edit& edit : std::vector<Edit>{
           [](qor_cbor::Map& m) { m.remove(6); },
           [](qor_cbor::Map& m) { m.insert(5, "long"); },
           [](qor_cbor::Map& m) { m.insert(3, std::array<std::uint8_t, 31>{}); },
           [](qor_cbor::Map& m) { m.insert(1, 2); },
       }) {
    auto refused =
        DropUpload::open(f.sealer.upload_envelope(home_id, 1, sign::Purpose::drop_upload, edit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DropError::Kind::BadUpload);
  }
  EXPECT_EQ(DropUpload::open(ByteVec{0x80}).error().kind(), DropError::Kind::BadUpload);

  // Keys the body does not use are passed over, whatever their number.
  for (const Edit& edit : std::vector<Edit>{
           [](qor_cbor::Map& m) { m.insert(7, 0); },
           [](qor_cbor::Map& m) { m.insert(0, "x"); },
           [](qor_cbor::Map& m) { m.insert(40, 1); },
           [](qor_cbor::Map& m) { m.insert("note", 1); },
       }) {
    // Here the upload differs from the header, which refuses key 0 and text keys.
    auto read =
        DropUpload::open(f.sealer.upload_envelope(home_id, 1, sign::Purpose::drop_upload, edit));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->recipient, home_id);
  }
}

TEST(DropKeyUnwrap, RecipientsAndKeys) {
  auto home = keys_of(1);
  auto other = keys_of(2);
  {
    DropSealer sealer(phone_key(), family(), {recipient_of(*other)});
    auto header = DropHeader::from_envelope(sealer.header_envelope());
    ASSERT_TRUE(header);
    // A device that is not on the list gets an error of its own, distinct from a key that fails to
    // unwrap.
    EXPECT_EQ(header->decryptor(*home).error().kind(), DropError::Kind::NotARecipient);
    EXPECT_TRUE(header->decryptor(*other));
  }
  {
    // Addressed to this device's id but wrapped for another device's key.
    DropSealer sealer(phone_key(), family(),
                      {{ids::PublicKey(home->public_key()), other->x25519_public()}});
    auto header = DropHeader::from_envelope(sealer.header_envelope());
    ASSERT_TRUE(header);
    // The entry is found by the device's id, so the failure shows only when the wrapped key is
    // opened with the wrong X25519 secret.
    EXPECT_EQ(header->decryptor(*home).error().kind(), DropError::Kind::KeyUnwrapFailed);
  }
  {
    // A small-order ephemeral key makes the shared secret zero.
    qor_testkit::phone::SealerOptions options;
    options.edit_header = [](qor_cbor::Map& m) { m.insert(4, std::array<std::uint8_t, 32>{}); };
    DropSealer sealer(phone_key(), family(), {recipient_of(*home)}, options);
    auto header = DropHeader::from_envelope(sealer.header_envelope());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->decryptor(*home).error().kind(), DropError::Kind::WeakKeyExchange);
  }
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> some{};
  some.fill(3);
  // wrap_key() reports the weak exchange by itself, so the sealing direction refuses it as well.
  EXPECT_EQ(wrap_key(zero, some, some).error().kind(), DropError::Kind::WeakKeyExchange);
  EXPECT_TRUE(wrap_key(some, some, some));
}

TEST(DropAead, IetfXChaChaVector) {
  // draft-irtf-cfrg-xchacha, A.3.1.
  const auto key =
      qor_testkit::from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = qor_testkit::from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = qor_testkit::from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const ByteVec plain(text.begin(), text.end());
  // The first 114 bytes are the ciphertext, as long as the text, and the last 16 are the tag.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const auto k = std::span<const std::uint8_t, 32>(key.data(), 32);
  const auto n = std::span<const std::uint8_t, 24>(nonce.data(), 24);
  ByteVec sealed(plain.size() + 16);
  ASSERT_TRUE(aead::seal(k, n, aad, plain, sealed));
  EXPECT_EQ(qor_testkit::to_hex(sealed), expected);

  ByteVec opened(plain.size());
  ASSERT_TRUE(aead::open(k, n, aad, qor_testkit::from_hex(expected), opened));
  EXPECT_EQ(opened, plain);
  // Opening in place leaves the tag's 16 bytes at the end of the buffer, so the plaintext is
  // everything before them.
  ByteVec in_place = qor_testkit::from_hex(expected);
  ASSERT_TRUE(aead::open_in_place(k, n, aad, in_place));
  EXPECT_EQ(ByteVec(in_place.begin(), in_place.end() - 16), plain);

  ByteVec tampered = qor_testkit::from_hex(expected);
  // Changes one bit of the tag, so the ciphertext is intact and only authentication can fail.
  tampered.back() ^= 1;
  EXPECT_FALSE(aead::open(k, n, aad, tampered, opened));
  // The buffer still held the plaintext from the successful call above. After a failed open() it
  // must be all zeros, so no unauthenticated or stale text is left to be used by mistake.
  EXPECT_EQ(opened, ByteVec(plain.size(), 0));
  const ByteVec before = tampered;
  EXPECT_FALSE(aead::verify(k, n, aad, tampered));
  EXPECT_FALSE(aead::open_in_place(k, n, aad, tampered));
  // In place, a failure must leave the buffer as it was, unlike open(), which zeroes its output.
  // The caller still has the sealed bytes and can try them again, for example as a chunk with a
  // different last mark.
  EXPECT_EQ(tampered, before);
}

}  // namespace
}  // namespace qor_crypto::drop_seal
