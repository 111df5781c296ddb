#pragma once
// The messages of the replica protocol ("qor/replica/1"), by which one
// computer of the family copies photos, previews and catalogues from
// another, and the wire form of a replica item and of a bucket. Readers
// take a map whose type the caller has already checked, check presence,
// kind, lengths and that integers fit their fields, and give the first
// fault; a message that fails is never partly used. Writers leave out
// absent optional keys and empty optional lists.
//
//   Map page = ListPage{items, cursor}.to_map();
//   auto got = ListPage::from_map(page);      // Read<ListPage>
//   if (ends_session(type, map)) ...          // Bye, or a fatal Error

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/library/replica/buckets.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/transfer/msg/fields.hpp"

namespace qor_transfer::replica_msg {

using msg::Hash32;
using msg::MsgError;
using msg::Read;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_library::replica::Bucket;
using qor_library::replica::BucketKey;
using qor_library::replica::ReplicaItem;
using qor_library::replica::YearOf;

namespace kind {
inline constexpr std::uint64_t replica_start = 16;
inline constexpr std::uint64_t replica_accept = 17;
inline constexpr std::uint64_t inventory_request = 18;
inline constexpr std::uint64_t inventory = 19;
inline constexpr std::uint64_t list_request = 20;
inline constexpr std::uint64_t list_page = 21;
inline constexpr std::uint64_t need = 22;
inline constexpr std::uint64_t file_header = 23;
inline constexpr std::uint64_t file_done = 24;
inline constexpr std::uint64_t stored = 25;
inline constexpr std::uint64_t confirm_query = 26;
inline constexpr std::uint64_t confirm_answer = 27;
inline constexpr std::uint64_t file_failed = 28;
inline constexpr std::uint64_t pass_end = 30;
}  // namespace kind

namespace scope {
inline constexpr std::uint64_t full_copy = 1;
inline constexpr std::uint64_t carried = 2;
inline constexpr std::uint64_t catalogue = 3;
inline constexpr std::uint64_t kept_albums = 4;
inline constexpr std::uint64_t fetch_back = 5;
}  // namespace scope

// Who holds the copy a Stored message reports.
namespace copy_kind {
inline constexpr std::uint64_t own_library = 1;
inline constexpr std::uint64_t mirror = 2;
inline constexpr std::uint64_t viewer = 3;
}  // namespace copy_kind

inline constexpr std::size_t kMaxNamed = 500;  // photos, need, stored, confirm lists
inline constexpr std::size_t kMaxAlbumTexts = 1000;
inline constexpr std::size_t kMaxAlbumText = 256;
inline constexpr std::size_t kMaxBuckets = 5000;  // per inventory and per list_request
inline constexpr std::size_t kMaxListItems = 2000;
inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::uint64_t kSendsAtOnce = 8;
// The one text of pass_end key 4.
inline constexpr std::string_view kMassChange = "mass change";

// A replica item's map, keys 1 to 15 (no 14); an item without an owner is
// written with 16 zero bytes, negative times as 0.
Map item_to_value(const ReplicaItem& item);
// Keys in the order 4, 9, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15; 16 zero
// owner bytes read as no owner; no local capture text.
Read<ReplicaItem> item_from_value(const Value& v);
Read<ReplicaItem> item_from_map(const Map& m);

Map bucket_to_value(const Bucket& b);
Read<Bucket> bucket_from_value(const Map& m);
Map bucket_key_to_value(const BucketKey& k);
Read<BucketKey> bucket_key_from_value(const Map& m);

struct ReplicaStart {
  std::uint64_t scope = scope::full_copy;  // key 1
  std::vector<std::string> albums;         // key 2, at most 1000 of 256 bytes
  std::vector<Hash32> photos;              // key 3, at most 500
  bool first_copy = false;                 // key 4, written only when true

  static Read<ReplicaStart> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ReplicaStart&) const = default;
};

struct ReplicaAccept {
  std::uint64_t sends = kSendsAtOnce;  // key 1

  static Read<ReplicaAccept> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ReplicaAccept&) const = default;
};

struct InventoryRequest {
  static constexpr std::uint64_t years = 1;
  static constexpr std::uint64_t months = 2;

  std::uint64_t level = years;  // key 1: 2 months, anything else years
  std::vector<YearOf> filter;   // key 2, at most 5000; used at level 2

  static Read<InventoryRequest> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const InventoryRequest&) const = default;
};

struct Inventory {
  std::uint64_t level = 1;      // key 1
  std::vector<Bucket> buckets;  // key 2, at most 5000
  bool more = false;            // key 3, written only when true
  std::uint64_t listed_ms = 0;  // key 4

  static Read<Inventory> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const Inventory&) const = default;
};

struct ListRequest {
  std::vector<BucketKey> keys;  // key 1, at most 5000
  std::optional<Bytes> cursor;  // key 2

  static Read<ListRequest> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ListRequest&) const = default;
};

struct ListPage {
  std::vector<ReplicaItem> items;  // key 1, at most 2000
  std::optional<Bytes> cursor;     // key 2

  static Read<ListPage> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ListPage&) const = default;
};

struct NeedItem {
  Hash32 hash;               // key 1
  std::uint64_t part = 0;    // key 2
  std::uint64_t offset = 0;  // key 3, written only when not 0

  bool operator==(const NeedItem&) const = default;
};

struct Need {
  std::vector<NeedItem> items;  // key 1, at most 500

  static Read<Need> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const Need&) const = default;
};

struct FileHeader {
  Hash32 hash;               // key 1
  std::uint64_t part = 0;    // key 2
  std::uint64_t offset = 0;  // key 3
  std::uint64_t size = 0;    // key 4
  std::string path;          // key 5, at most 4096 bytes

  static Read<FileHeader> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const FileHeader&) const = default;
};

struct FileDone {
  Hash32 hash;             // key 1
  std::uint64_t part = 0;  // key 2

  static Read<FileDone> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const FileDone&) const = default;
};

struct StoredEntry {
  Hash32 hash;             // key 1
  std::uint64_t part = 0;  // key 2

  bool operator==(const StoredEntry&) const = default;
};

struct Stored {
  std::vector<StoredEntry> entries;             // key 1, at most 500
  std::uint64_t copy = copy_kind::own_library;  // key 2

  static Read<Stored> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const Stored&) const = default;
};

struct ConfirmQuery {
  std::vector<Hash32> hashes;  // key 1, at most 500

  static Read<ConfirmQuery> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ConfirmQuery&) const = default;
};

struct ConfirmAnswer {
  std::vector<Hash32> held;      // key 1, at most 500
  std::vector<Hash32> not_held;  // key 2, at most 500

  static Read<ConfirmAnswer> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ConfirmAnswer&) const = default;
};

struct FileFailed {
  Hash32 hash;               // key 1
  std::uint64_t part = 0;    // key 2
  std::uint64_t code = 0;    // key 3: a wire error code's number
  std::uint64_t advice = 0;  // key 4

  // The failure with the advice its code carries.
  static FileFailed of(const Hash32& hash, std::uint64_t part, std::uint64_t code);
  static Read<FileFailed> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const FileFailed&) const = default;
};

// The retry advice that goes with a file failure's code: 1 for
// range_invalid, 3 for role_not_allowed and not_found, 2 for the rest.
std::uint64_t advice_for(std::uint64_t code);

struct PassEnd {
  bool complete = false;                 // key 1
  std::uint64_t listed_ms = 0;           // key 2
  std::optional<std::uint64_t> missing;  // key 3
  bool mass_change = false;              // key 4: only the exact text "mass change"

  static Read<PassEnd> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const PassEnd&) const = default;
};

// Whether a control-stream message ends the session: a Bye, or an Error
// that reads and is fatal.
bool ends_session(std::uint64_t type, const Map& m);

}  // namespace qor_transfer::replica_msg
