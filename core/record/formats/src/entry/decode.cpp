// Reading an entry from bytes. The order of the checks is part of the wire
// contract: every device must refuse the same bytes for the same reason.

#include <algorithm>

#include <fmt/format.h>

#include "qor/cbor/decode.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;

DecodeError missing(std::uint64_t key) {
  return DecodeError::malformed(fmt::format("envelope key {} missing", key));
}

DecodeError wrong_type(std::uint64_t key) {
  return DecodeError::malformed(fmt::format("envelope key {} has the wrong type", key));
}

// Reads the version from the first bytes without decoding the rest, so that
// an entry of a newer format is recognised even when its remaining bytes
// follow rules this version does not know. Only the map head, the key 0 and
// the version's own head and argument are looked at; the argument's form is
// not checked.
std::optional<std::uint64_t> probe_version(std::span<const std::uint8_t> b) {
  const std::uint8_t head = b[0];
  if (head < 0xA0 || head > 0xBB) return std::nullopt;
  const std::uint8_t info = head & 0x1F;
  std::size_t pos = 1 + (info < 24 ? 0 : std::size_t{1} << (info - 24));
  if (pos >= b.size() || b[pos] != 0x00) return std::nullopt;
  ++pos;
  if (pos >= b.size() || b[pos] > 0x1B) return std::nullopt;
  const std::uint8_t vinfo = b[pos++];
  if (vinfo < 24) return vinfo;
  const std::size_t n = std::size_t{1} << (vinfo - 24);
  if (b.size() - pos < n) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[pos + i];
  return v;
}

std::optional<std::uint64_t> seq_of(const Map& m) {
  const Value* v = m.get_u(3);
  return v ? v->as_uint() : std::nullopt;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, DecodeError> fixed(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto f = v->as_fixed<N>();
  if (!f) return std::unexpected(wrong_type(key));
  return *f;
}

std::expected<std::uint64_t, DecodeError> uint_field(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto u = v->as_uint();
  if (!u) return std::unexpected(wrong_type(key));
  return *u;
}

}  // namespace

std::expected<Entry, DecodeError> Entry::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxEntryBytes) return std::unexpected(DecodeError::too_large(bytes.size()));
  if (bytes.empty()) return std::unexpected(DecodeError::malformed("no bytes"));

  if (auto version = probe_version(bytes); version && *version != kVersion) {
    // Decoded only to report the seq, which lets the record hold the entry
    // at its place.
    std::optional<std::uint64_t> seq;
    auto whole = qor_cbor::decode(bytes);
    if (whole && whole->as_map()) seq = seq_of(*whole->as_map());
    return std::unexpected(DecodeError::newer_version(*version, seq));
  }
  std::expected<Value, qor_cbor::CborError> decoded = qor_cbor::decode(bytes);
  if (!decoded) return std::unexpected(DecodeError::malformed(decoded.error().message()));
  Map* m = decoded->as_map();
  if (m == nullptr) return std::unexpected(DecodeError::malformed("not a CBOR map"));

  const Value* version = m->get_u(0);
  if (version == nullptr) return std::unexpected(missing(0));
  std::optional<std::uint64_t> v = version->as_uint();
  if (!v) return std::unexpected(wrong_type(0));
  if (*v != kVersion) return std::unexpected(DecodeError::newer_version(*v, seq_of(*m)));

  return from_envelope(
      std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
      std::make_shared<const Map>(std::move(*m)));
}

std::expected<Entry, DecodeError> Entry::from_envelope(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::shared_ptr<const Map> map) {
  const Map& m = *map;
  Entry e;

  auto family = fixed<16>(m, 1);
  if (!family) return std::unexpected(family.error());
  auto author = fixed<32>(m, 2);
  if (!author) return std::unexpected(author.error());
  auto seq = uint_field(m, 3);
  if (!seq) return std::unexpected(seq.error());
  if (*seq == 0) return std::unexpected(DecodeError::malformed("seq is 0"));

  if (const Value* prev = m.get_u(4)) {
    auto p = prev->as_fixed<32>();
    if (!p) return std::unexpected(wrong_type(4));
    e.prev_ = Hash32{*p};
  }
  if (e.prev_.has_value() != (*seq > 1)) {
    return std::unexpected(DecodeError::malformed("prev must be present exactly when seq > 1"));
  }

  const Value* clock = m.get_u(5);
  if (clock == nullptr) return std::unexpected(missing(5));
  std::optional<hlc::Hlc> h = hlc::Hlc::from_value(*clock);
  if (!h) return std::unexpected(wrong_type(5));
  auto type = uint_field(m, 6);
  if (!type) return std::unexpected(type.error());
  const Value* body = m.get_u(7);
  if (body == nullptr) return std::unexpected(missing(7));
  if (body->as_map() == nullptr) return std::unexpected(wrong_type(7));
  auto sig = fixed<64>(m, 8);
  if (!sig) return std::unexpected(sig.error());

  e.hash_ = crypto::blake3_256(*bytes);
  e.family_ = FamilyId{*family};
  e.author_ = DeviceId{*author};
  e.seq_ = *seq;
  e.hlc_ = *h;
  e.type_ = *type;
  e.sig_ = *sig;
  e.body_ = body->as_map();
  e.bytes_ = std::move(bytes);
  e.map_ = std::move(map);
  return e;
}

const qor_cbor::Map& Entry::body() const {
  static const Map kEmpty;
  return body_ != nullptr ? *body_ : kEmpty;
}

std::optional<std::size_t> Entry::signature_tail() const {
  // The decoder took only deterministic bytes, so when the signature's key
  // is the last of the map its pair is the last 67 bytes (key 8, then the
  // head of a 64-byte string and the signature), and the map without it is
  // the same bytes under a head counting one pair fewer. Heads of a single
  // byte (1 to 23 pairs) keep that head the same length.
  constexpr std::size_t kPair = 3 + 64;
  const auto& b = *bytes_;
  const auto& pairs = map_->iter();
  if (pairs.empty() || b.size() <= kPair || b[0] < 0xA1 || b[0] > 0xB7) return std::nullopt;
  if (static_cast<std::size_t>(b[0] - 0xA0) != pairs.size()) return std::nullopt;
  const auto last = pairs.back().first.as_uint();
  if (!last || *last != 8) return std::nullopt;
  const std::size_t at = b.size() - kPair;
  if (b[at] != 0x08 || b[at + 1] != 0x58 || b[at + 2] != 0x40) return std::nullopt;
  if (!std::equal(sig_.begin(), sig_.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 3)))
    return std::nullopt;
  return at;
}

std::vector<std::uint8_t> Entry::signed_payload() const {
  if (const auto at = signature_tail()) {
    const auto& b = *bytes_;
    std::vector<std::uint8_t> payload(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*at));
    payload[0] = static_cast<std::uint8_t>(b[0] - 1);
    return payload;
  }
  Map unsigned_map = *map_;
  unsigned_map.remove(Value(8));
  return Value(std::move(unsigned_map)).encode();
}

}  // namespace qor_record::entry
