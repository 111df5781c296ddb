#pragma once
// Typed bodies of the record entries this program writes. Each turns into
// its body map (small unsigned keys; optional fields left out, never null;
// identifiers as byte strings; human names cleaned) and into the pair of
// type code and body map that the record appends. Building a body never
// fails: validation is the rules' work when the record is folded.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::body {

using ids::DeviceId;
using ids::DriveId;
using ids::Hash32;
using ids::PersonId;
using ids::SourceId;

// Entry type codes. 1 to 15 are the membership types.
namespace code {
inline constexpr std::uint64_t kFamilyCreated = 1;
inline constexpr std::uint64_t kDeviceAdded = 2;
inline constexpr std::uint64_t kDeviceRemoved = 3;
inline constexpr std::uint64_t kRoleChanged = 4;
inline constexpr std::uint64_t kDeviceRenamed = 5;
inline constexpr std::uint64_t kPersonAdded = 6;
inline constexpr std::uint64_t kPersonRenamed = 7;
inline constexpr std::uint64_t kPersonRemoved = 8;
inline constexpr std::uint64_t kDriveAdded = 9;
inline constexpr std::uint64_t kDriveRemoved = 10;
inline constexpr std::uint64_t kMirrorStatus = 11;
inline constexpr std::uint64_t kFamilyRenamed = 12;
inline constexpr std::uint64_t kRecoveryKeyReplaced = 13;
inline constexpr std::uint64_t kActivePhotoHomeChosen = 14;
inline constexpr std::uint64_t kRuleSet = 16;
inline constexpr std::uint64_t kRuleSettings = 17;
inline constexpr std::uint64_t kAlbumEditFirst = 20;  // 20 to 27, by edit kind
inline constexpr std::uint64_t kAlbumEditLast = 27;
inline constexpr std::uint64_t kLocationEstimate = 30;
inline constexpr std::uint64_t kOnThisTrip = 31;
inline constexpr std::uint64_t kPhotoDeletedOnPhone = 40;
inline constexpr std::uint64_t kPhotoLinkFirst = 42;  // 42 to 44, by link kind
inline constexpr std::uint64_t kPhotoLinkLast = 44;
inline constexpr std::uint64_t kMemoryHidden = 50;
inline constexpr std::uint64_t kSourceAdded = 70;
inline constexpr std::uint64_t kSourceUpdated = 71;
inline constexpr std::uint64_t kSourceRemoved = 72;
inline constexpr std::uint64_t kCheckpoint = 100;

inline constexpr bool is_membership(std::uint64_t type) { return type >= 1 && type <= 15; }
}  // namespace code

// Removal reasons of `DeviceRemoved`.
namespace reason {
inline constexpr std::uint64_t kSoldOrReplaced = 1;
inline constexpr std::uint64_t kLostOrStolen = 2;
inline constexpr std::uint64_t kLeft = 4;
}  // namespace reason

// What the record appends: a type code and its body map.
using Item = std::pair<std::uint64_t, qor_cbor::Map>;

template <typename T>
concept EntryBody = requires(const T& b) {
  { b.body() } -> std::same_as<qor_cbor::Map>;
  { b.item() } -> std::same_as<Item>;
};

// The permissions every new member gets (device, person, certificate).
std::vector<std::string> member_permissions();

struct DeviceAdded {
  DeviceId device{};
  std::array<std::uint8_t, 32> xkey{};  // the device's X25519 public key
  std::uint64_t role = 0;
  std::string name;
  std::optional<PersonId> person;
  std::vector<std::string> permissions;
  std::uint64_t platform = 0;
  std::vector<std::uint8_t> cert;  // the encoded member certificate
  std::optional<std::string> folder;
  std::optional<DeviceId> continues;  // the earlier phone this phone continues
  std::optional<std::string> model;
  std::optional<std::string> maker;

  qor_cbor::Map body() const;
  Item item() const { return {code::kDeviceAdded, body()}; }
};

struct DeviceRemoved {
  DeviceId device{};
  std::uint64_t reason = 0;
  std::uint64_t cut_seq = 0;

  qor_cbor::Map body() const;
  Item item() const { return {code::kDeviceRemoved, body()}; }
};

struct RoleChanged {
  DeviceId device{};
  std::uint64_t role = 0;
  std::optional<std::vector<std::uint8_t>> cert;

  qor_cbor::Map body() const;
  Item item() const { return {code::kRoleChanged, body()}; }
};

struct DeviceRenamed {
  DeviceId device{};
  std::optional<std::string> name;
  std::optional<std::string> folder;

  qor_cbor::Map body() const;
  Item item() const { return {code::kDeviceRenamed, body()}; }
};

struct PersonAdded {
  PersonId person{};
  std::string name;
  std::string folder;
  std::vector<std::string> permissions;
  bool shared = false;

  qor_cbor::Map body() const;
  Item item() const { return {code::kPersonAdded, body()}; }
};

struct DriveAdded {
  DriveId drive{};
  std::string name;
  std::string fs;  // the file-system name, as the system reports it

  qor_cbor::Map body() const;
  Item item() const { return {code::kDriveAdded, body()}; }
};

struct DriveRemoved {
  DriveId drive{};

  qor_cbor::Map body() const;
  Item item() const { return {code::kDriveRemoved, body()}; }
};

// The last completed pass of a USB Mirror drive.
struct DriveMirrorStatus {
  DriveId drive{};
  std::uint64_t complete_ms = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;

  qor_cbor::Map body() const;
  Item item() const { return {code::kMirrorStatus, body()}; }
};

// The last completed pass of a Mirror computer.
struct ComputerMirrorStatus {
  DeviceId device{};
  std::uint64_t complete_ms = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;

  qor_cbor::Map body() const;
  Item item() const { return {code::kMirrorStatus, body()}; }
};

struct RecoveryKeyReplaced {
  std::array<std::uint8_t, 32> new_root{};  // the new family root public key

  qor_cbor::Map body() const;
  Item item() const { return {code::kRecoveryKeyReplaced, body()}; }
};

// Same body form as `RecoveryKeyReplaced`; only the type code differs.
struct ActivePhotoHomeChosen {
  DeviceId device{};

  qor_cbor::Map body() const;
  Item item() const { return {code::kActivePhotoHomeChosen, body()}; }
};

struct RuleSet {
  std::string rule;
  std::string kind;
  std::uint64_t version = 0;
  qor_cbor::Map settings;
  std::uint64_t state = 0;

  qor_cbor::Map body() const;
  Item item() const { return {code::kRuleSet, body()}; }
};

struct RuleSettings {
  std::string rule;
  qor_cbor::Map settings;

  qor_cbor::Map body() const;
  Item item() const { return {code::kRuleSettings, body()}; }
};

// The eight album edits; the entry type code is 20 plus the kind.
enum class AlbumEditKind : std::uint8_t {
  make = 0,
  set_name = 1,
  add_photos = 2,
  take_out_photos = 3,
  split = 4,
  merge = 5,
  delete_or_restore = 6,
  reset_photos = 7,
};

struct AlbumEdit {
  AlbumEditKind kind = AlbumEditKind::make;
  std::string album;
  std::optional<std::string> name;
  std::vector<Hash32> photos;  // left out of the body when empty
  std::pair<std::uint64_t, std::uint64_t> range{};
  std::uint64_t by = 0;
  std::optional<std::uint64_t> at;
  std::optional<std::string> new_album;
  std::optional<std::string> into;
  std::optional<bool> deleted;
  std::optional<Hash32> undo_of;
  std::optional<Hash32> replaces;

  qor_cbor::Map body() const;
  Item item() const { return {code::kAlbumEditFirst + static_cast<std::uint64_t>(kind), body()}; }
};

// Where a person put photos by hand: an album's place, a point, or nowhere.
struct HandPlace {
  struct Album {
    std::string album;
    friend bool operator==(const Album&, const Album&) = default;
  };
  struct Point {
    std::int64_t lat_e7 = 0;  // degrees times 10^7
    std::int64_t lon_e7 = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  std::variant<Album, Point, Clear> place;

  friend bool operator==(const HandPlace&, const HandPlace&) = default;
};

struct LocationEstimate {
  std::vector<Hash32> photos;
  HandPlace place;

  qor_cbor::Map body() const;
  Item item() const { return {code::kLocationEstimate, body()}; }
};

// A trip: an album, or a time range in milliseconds.
struct TripTarget {
  struct Album {
    std::string album;
    friend bool operator==(const Album&, const Album&) = default;
  };
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::variant<Album, Range> target;

  friend bool operator==(const TripTarget&, const TripTarget&) = default;
};

struct OnThisTrip {
  PersonId person{};
  TripTarget trip;
  bool on = false;

  qor_cbor::Map body() const;
  Item item() const { return {code::kOnThisTrip, body()}; }
};

// A camera or memory card.
struct SourceAdded {
  SourceId source{};
  std::string name;
  std::uint64_t kind = 0;
  std::string model;
  std::optional<std::string> serial;
  PersonId person{};
  std::string folder;
  bool automatic = false;
  std::optional<std::string> make;

  qor_cbor::Map body() const;
  Item item() const { return {code::kSourceAdded, body()}; }
};

// Only what changes.
struct SourceUpdated {
  SourceId source{};
  std::optional<std::string> name;
  std::optional<PersonId> person;
  std::optional<std::string> folder;
  std::optional<bool> automatic;
  std::optional<std::pair<std::string, std::string>> alias;  // [model, serial]

  qor_cbor::Map body() const;
  Item item() const { return {code::kSourceUpdated, body()}; }
};

}  // namespace qor_record::body
