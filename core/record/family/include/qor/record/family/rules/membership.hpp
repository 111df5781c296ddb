#pragma once
// The membership rules: who belongs to the family, with which role, under
// which names, and who may say so. Each rule is a stateless `TypeRule` that
// checks its author first, then the body, then the state, and writes only
// after every check passed, so a refused entry leaves the state and the
// fold's scratch state exactly as they were.
//
// The rules of the device-added, drive-removed and Mirror status entries
// live beside these in the same namespace; the texts and helpers they share
// with the rules here (role and platform codes, the certificate check, the
// member record readers) are declared below.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::rules::membership {

// ---- role and platform codes ----

// Role codes as the state keeps them and certificates carry them.
inline constexpr std::uint64_t kRolePhotoHome = 1;
inline constexpr std::uint64_t kRoleMirror = 2;
inline constexpr std::uint64_t kRoleViewer = 3;
inline constexpr std::uint64_t kRolePhone = 4;
inline constexpr std::uint64_t kRoleBrowser = 5;

// Photo home, Mirror and Viewer.
bool is_computer_role(std::uint64_t code);
// "photo_home", "mirror", "viewer", "phone", "browser"; none for any other
// code.
std::optional<std::string_view> role_name(std::uint64_t code);
// 1 "android", 2 "ios", 3 "windows", 4 "macos", 5 "linux", 6 "web"; none
// for any other code.
std::optional<std::string_view> platform_name(std::uint64_t code);

// The device-added rule's first two code checks: "unknown role" for a role
// code other than 1 to 5, "unknown platform" for a platform code other than
// 1 to 6.
std::expected<void, std::string> check_role_code(std::uint64_t code);
std::expected<void, std::string> check_platform_code(std::uint64_t code);

// ---- member records and drives ----

// The texts of the member record's first item that is an array; empty when
// there is none or the record is no array.
std::vector<std::string> member_permissions(const qor_cbor::Value& member);

struct BoxAndPlatform {
  std::array<std::uint8_t, 32> box{};
  std::uint64_t platform = 0;
};

// The box key and platform code of a member record whose first two items
// are a 32-byte byte string and an unsigned integer; none otherwise.
std::optional<BoxAndPlatform> member_xkey_platform(const qor_cbor::Value& member);

// "drive/{drive}/{field}"
std::string drive_key(const ids::DriveId& drive, std::string_view field);

// ---- the member certificate an entry carries ----

// What the certificate must say besides the family.
struct CertFields {
  ids::DeviceId device{};  // the certificate's subject
  std::array<std::uint8_t, 32> box_key{};
  std::uint64_t role = 0;
  std::uint64_t platform = 0;
  std::optional<ids::PersonId> person;
  std::vector<std::string> permissions;
};

// Applied when the certificate verifies, was signed by the entry's author
// and names the record's family and exactly the expected fields (its issue
// time is not compared). Refusals: the certificate error's own text,
// "certificate not signed by the entry's author", "certificate fields do
// not match the entry".
fold::Outcome check_cert(const fold::ApplyCx& cx, std::span<const std::uint8_t> cert,
                         const CertFields& expected);

// ---- the rules ----

#define QOR_MEMBERSHIP_RULE(Name)                            \
  class Name final : public fold::TypeRule {                 \
   public:                                                   \
    fold::Outcome apply(fold::ApplyCx& cx) const override;   \
    std::string_view name() const override { return #Name; } \
  }

QOR_MEMBERSHIP_RULE(FamilyCreated);          // 1
QOR_MEMBERSHIP_RULE(DeviceRemoved);          // 3
QOR_MEMBERSHIP_RULE(RoleChanged);            // 4
QOR_MEMBERSHIP_RULE(DeviceRenamed);          // 5
QOR_MEMBERSHIP_RULE(PersonAdded);            // 6
QOR_MEMBERSHIP_RULE(PersonRenamed);          // 7
QOR_MEMBERSHIP_RULE(PersonRemoved);          // 8
QOR_MEMBERSHIP_RULE(DriveAdded);             // 9
QOR_MEMBERSHIP_RULE(FamilyRenamed);          // 12
QOR_MEMBERSHIP_RULE(RecoveryKeyReplaced);    // 13
QOR_MEMBERSHIP_RULE(ActivePhotoHomeChosen);  // 14

#undef QOR_MEMBERSHIP_RULE

// Registers the eleven rules above under their type codes (1, 3 to 9 and
// 12 to 14), replacing rules registered before under those codes. The
// device-added, drive-removed and Mirror status rules are registered with
// the rest of version 1.
void register_rules(fold::Registry& registry);

}  // namespace qor_record::rules::membership
