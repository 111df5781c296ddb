#pragma once
// A real family for tests: a root key writes the genesis, and a Photo home,
// a Mirror, a Viewer and a phone are added with member certificates under
// the real rules of version 1. Keys come from one-byte seeds, so two runs
// make the same devices (not the same entries: the clock decides those).
//
// The family keeps one whole copy of its record, in which every member's
// writes are made; `record_for` gives any device its own record holding
// everything written so far.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/clock/manual_clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/family/store/storage.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::testfamily {

using Key = qor_crypto::sign::SigningKey;
using qor_record::body::Item;
using qor_record::entry::Entry;
using qor_record::ids::DeviceId;
using qor_record::ids::PersonId;
using qor_record::record::FamilyRecord;

// Record role codes.
inline constexpr std::uint64_t kPhotoHome = qor_record::rules::membership::kRolePhotoHome;
inline constexpr std::uint64_t kMirror = qor_record::rules::membership::kRoleMirror;
inline constexpr std::uint64_t kViewer = qor_record::rules::membership::kRoleViewer;
inline constexpr std::uint64_t kPhone = qor_record::rules::membership::kRolePhone;
inline constexpr std::uint64_t kBrowser = qor_record::rules::membership::kRoleBrowser;
// Platform codes that fit those roles: a computer, a phone, a browser.
inline constexpr std::uint64_t kComputerPlatform = 5;
inline constexpr std::uint64_t kPhonePlatform = 2;
inline constexpr std::uint64_t kWebPlatform = 6;

inline constexpr std::uint64_t platform_for(std::uint64_t role) {
  if (role == kPhone) return kPhonePlatform;
  return role == kBrowser ? kWebPlatform : kComputerPlatform;
}

// The key of a one-byte seed (all 32 seed bytes equal to it).
Key key(std::uint8_t seed);
// A device's keys from a one-byte root secret (all 32 bytes equal to it).
qor_crypto::device::SharedDeviceKeys device_keys(std::uint8_t seed);
DeviceId id_of(const Key& key);

struct Options {
  std::uint64_t wall_ms = qor_clock::ManualClock::kDefaultWallMs;
  // The root key's seed: another seed makes another family (of the same
  // member devices).
  std::uint8_t root_seed = 0x01;
  // A whole seed for the root key in place of `root_seed`: the root a
  // recovery secret gives, for one.
  std::optional<std::array<std::uint8_t, 32>> root_seed_bytes = std::nullopt;
  // Add the Photo home, Mirror, Viewer and phone (with the phone's person).
  bool members = true;
  // The rules to fold with; none: the rules of version 1.
  qor_record::fold::SharedRegistry registry = nullptr;
};

class TestFamily {
 public:
  explicit TestFamily(Options options = {});

  const std::shared_ptr<qor_clock::ManualClock> clock;
  const Key root;
  // The members are devices with whole device keys (a node needs them).
  const qor_crypto::device::SharedDeviceKeys home_keys = device_keys(0x02);
  const qor_crypto::device::SharedDeviceKeys mirror_keys = device_keys(0x03);
  const qor_crypto::device::SharedDeviceKeys viewer_keys = device_keys(0x04);
  const qor_crypto::device::SharedDeviceKeys phone_keys = device_keys(0x05);
  const Key& home = home_keys->signing_key();
  const Key& mirror = mirror_keys->signing_key();
  const Key& viewer = viewer_keys->signing_key();
  const Key& phone = phone_keys->signing_key();
  const PersonId person;  // the phone's owner
  const std::optional<Entry> genesis;

  static DeviceId id(const Key& k) { return id_of(k); }

  // Written by `author` into the family's whole copy, the clock moved on by
  // a millisecond first. Throws std::runtime_error when refused.
  std::vector<Entry> write(const Key& author, std::vector<Item> items);
  // As write, but the refusal's text comes back instead of a throw.
  std::expected<std::vector<Entry>, std::string> try_write(const Key& author,
                                                           std::vector<Item> items);

  // A DeviceAdded with a certificate signed by `signer` (which must be a
  // root or a Photo home for the rules to take it). A phone needs a person
  // and a folder; `person` defaults to the family's one for the phone role.
  Item device_added(const Key& signer, const Key& device, std::uint64_t role,
                    std::optional<PersonId> owner = std::nullopt) const;
  // The certificate alone, signed by `signer`.
  std::vector<std::uint8_t> cert(const Key& signer, const Key& device, std::uint64_t role,
                                 std::optional<PersonId> owner = std::nullopt) const;
  static Item removal(const DeviceId& device, std::uint64_t reason = 1, std::uint64_t cut_seq = 0);
  // n entries of type 30 (a hand-set place of one photo each), which any
  // member may write; written `per_call` to an append.
  std::vector<Entry> bulk(const Key& author, std::size_t n, std::size_t per_call = 1000);
  // n bulk items, without writing them.
  static std::vector<Item> bulk_items(std::size_t n, std::size_t first = 0);

  // The whole copy, as every member's writes made it.
  FamilyRecord& whole() { return *whole_; }
  const FamilyRecord& whole() const { return *whole_; }

  // The record of device `me` holding every entry written so far, stored
  // into `storage` (memory when none) and then opened over it, as the
  // program opens a record folder.
  FamilyRecord record_for(const DeviceId& me,
                          std::unique_ptr<qor_record::store::LogStorage> storage = nullptr) const;
  // The phone's own record: membership-only, given every author's entries
  // as a peer would send them.
  FamilyRecord phone_record(const DeviceId& me) const;

  qor_record::record::RecordIdentity identity(const DeviceId& me, bool phone_mode = false) const;
  // Every chain of the whole copy: authors in key order, entries in seq order.
  std::vector<std::pair<DeviceId, std::vector<Entry>>> chains() const;

 private:
  qor_record::fold::SharedRegistry registry_;
  std::unique_ptr<FamilyRecord> whole_;
};

}  // namespace qor_net::testfamily
