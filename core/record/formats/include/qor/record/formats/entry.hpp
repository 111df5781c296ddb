#pragma once
// One signed record entry: its wire form (a deterministic CBOR map of at most
// 65536 bytes), how it is built and signed, how a reader decodes it and in
// which order a bad one is refused, and the order in which entries are folded.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/hlc.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::entry {

using ids::DeviceId;
using ids::FamilyId;
using ids::Hash32;

// The largest encoded entry, signature included.
inline constexpr std::size_t kMaxEntryBytes = 65536;
// The only entry format version this program reads and writes.
inline constexpr std::uint64_t kVersion = 1;

// The numbered checks of an entry, shown as "S1" to "S10". S3 and S9 exist
// so that the numbers stay stable; nothing reports them. Code names a check
// by what it checks; its number is what people and peers see.
enum class Check : std::uint8_t {
  S1 = 1,
  S2,
  S3,
  S4,
  S5,
  S6,
  S7,
  S8,
  S9,
  S10,
  too_large = S1,     // more than kMaxEntryBytes
  malformed = S2,     // not an entry's encoding
  other_family = S4,  // signed for another family
  other_author = S5,  // in another author's log
  wrong_seq = S6,     // not the seq that comes next
  wrong_prev = S7,    // not linked to the entry before
  clock = S8,         // before the clock floor, or not later than the entry before
  signature = S10,    // the signature does not verify
};
std::string_view to_string(Check c);

// Why bytes are not an entry.
class DecodeError {
 public:
  enum class Kind { newer_version, too_large, malformed };

  // `seq` only when the bytes decode far enough to read an unsigned key 3.
  static DecodeError newer_version(std::uint64_t version, std::optional<std::uint64_t> seq);
  static DecodeError too_large(std::size_t size);
  static DecodeError malformed(std::string text);

  Kind kind() const { return kind_; }
  std::uint64_t version() const { return number_; }          // newer_version
  std::optional<std::uint64_t> seq() const { return seq_; }  // newer_version
  std::uint64_t size() const { return number_; }             // too_large
  const std::string& malformed_text() const { return text_; }
  // S1 for too large, S2 for malformed, none for a newer version (which is
  // held, not refused).
  std::optional<Check> check() const;

  std::string_view code() const;
  std::string message() const;

 private:
  DecodeError(Kind k, std::uint64_t n, std::optional<std::uint64_t> seq, std::string text)
      : kind_(k), number_(n), seq_(seq), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t number_;
  std::optional<std::uint64_t> seq_;
  std::string text_;
};

// Why a new entry could not be made.
class BuildError {
 public:
  enum class Kind { foreign_signer, signing_failed, refused_by_readers };

  static BuildError foreign_signer() { return BuildError(Kind::foreign_signer, {}); }
  static BuildError signing_failed(const crypto::SignError& e);
  static BuildError refused_by_readers(const DecodeError& e);

  Kind kind() const { return kind_; }
  std::string_view code() const;
  std::string message() const;

 private:
  BuildError(Kind k, std::string inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

class Entry;

// A position in an entry order: wall milliseconds, then counter, then 32
// bytes that break ties. The fold and the family state use the author form
// (the author's key breaks ties, so an author's repeated clock value keeps
// one key); lists that must never hold two equal keys use the hash form.
struct OrderKey {
  std::uint64_t wall = 0;
  std::uint32_t counter = 0;
  std::array<std::uint8_t, 32> tie{};

  static OrderKey by_author(const hlc::Hlc& clock, const DeviceId& author);
  static OrderKey by_author(const Entry& e);
  static OrderKey by_hash(const hlc::Hlc& clock, const Hash32& hash);
  static OrderKey by_hash(const Entry& e);

  friend constexpr auto operator<=>(const OrderKey&, const OrderKey&) = default;

  // [wall, counter, tie as a 32-byte byte string]
  qor_cbor::Value to_value() const;
};

// The fold order: the author key first and, for two entries whose author
// keys are equal, the entry hash, so that every device folds the same set of
// entries in the same order whatever order they arrived in.
bool fold_less(const Entry& a, const Entry& b);

// A decoded entry. Immutable; copies share the bytes and the map.
class Entry {
 public:
  // Checks in a fixed order, the first failure deciding: size, emptiness, a
  // version probe before full decoding, deterministic CBOR, then the fields.
  // The signature is not checked here (see `signature_valid`).
  static std::expected<Entry, DecodeError> decode(std::span<const std::uint8_t> bytes);
  // The field checks only, for bytes whose map the caller already decoded.
  static std::expected<Entry, DecodeError> from_envelope(
      std::shared_ptr<const std::vector<std::uint8_t>> bytes,
      std::shared_ptr<const qor_cbor::Map> map);

  std::span<const std::uint8_t> bytes() const { return *bytes_; }
  const std::shared_ptr<const std::vector<std::uint8_t>>& shared_bytes() const { return bytes_; }
  const qor_cbor::Map& map() const { return *map_; }

  // BLAKE3-256 of the whole bytes, signature included.
  const Hash32& hash() const { return hash_; }
  const FamilyId& family() const { return family_; }
  const DeviceId& author() const { return author_; }
  std::uint64_t seq() const { return seq_; }
  const std::optional<Hash32>& prev() const { return prev_; }
  const hlc::Hlc& hlc() const { return hlc_; }
  std::uint64_t type() const { return type_; }
  const std::array<std::uint8_t, 64>& sig() const { return sig_; }
  // The map under key 7, or a shared empty map.
  const qor_cbor::Map& body() const;

  // The encoding of the map without key 8: what the signature covers.
  std::vector<std::uint8_t> signed_payload() const;
  // The author's signature over the signed payload under "log-entry".
  bool signature_valid() const;

  OrderKey order_key() const { return OrderKey::by_author(*this); }

 private:
  Entry() = default;
  // Where the signature's pair starts in the bytes when it ends them (as it
  // does in every entry this version writes), so the signed payload can be
  // cut from the bytes instead of encoded again.
  std::optional<std::size_t> signature_tail() const;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::shared_ptr<const qor_cbor::Map> map_;
  const qor_cbor::Map* body_ = nullptr;  // inside *map_
  Hash32 hash_{};
  FamilyId family_{};
  DeviceId author_{};
  std::uint64_t seq_ = 0;
  std::optional<Hash32> prev_;
  hlc::Hlc hlc_;
  std::uint64_t type_ = 0;
  std::array<std::uint8_t, 64> sig_{};
};

// An entry being written.
struct UnsignedEntry {
  qor_cbor::Map body;
  FamilyId family{};
  DeviceId author{};
  std::uint64_t seq = 0;
  hlc::Hlc hlc;
  std::uint64_t type = 0;
  std::optional<Hash32> prev;

  // {0: 1, 1: family, 2: author, 3: seq, 4: prev when present, 5: hlc,
  //  6: type, 7: body}
  qor_cbor::Map envelope() const;
  // Signs under "log-entry" and decodes the result exactly as a reader would,
  // so an entry that readers would refuse is never produced.
  std::expected<Entry, BuildError> sign(const crypto::Signer& signer) const;
};

}  // namespace qor_record::entry

template <>
struct fmt::formatter<qor_record::entry::Check> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(qor_record::entry::Check c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qor_record::entry::to_string(c), ctx);
  }
};
