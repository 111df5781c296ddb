#pragma once
// What the folder owners are computed from, read out of the family state:
// each person with the folder name they chose, each device or source
// folder inside a person's folder with its chosen name, and each phone with
// the older phone it continues.
//
// The names come from entries written on other devices and are taken as
// they are; `EffectiveFolders::compute` makes them safe and unique.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::owners {

using qor_record::ids::DeviceId;
using qor_record::ids::PersonId;
using qor_record::ids::SourceId;

// When a state value was written: the writing entry's wall milliseconds,
// its counter and its author's key bytes. Compared in that order, the
// bytes lexicographically; a value with no slot is (0, 0, no bytes) and
// comes before every real one.
struct OrderTriple {
  std::uint64_t wall = 0;
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> author;

  static OrderTriple of(const qor_record::entry::OrderKey& at);
  // The triple of the slot under `key`, or (0, 0, no bytes) without one.
  static OrderTriple of_slot(const qor_record::state::State& state, std::string_view key);

  friend auto operator<=>(const OrderTriple&, const OrderTriple&) = default;
  friend bool operator==(const OrderTriple&, const OrderTriple&) = default;
};

// Whose photos fill a device folder: a device (a phone or computer) or a
// source (a camera or memory card). Devices order before sources, then by
// their bytes.
class FolderOwner {
 public:
  FolderOwner(const DeviceId& device) : id_(device) {}
  FolderOwner(const SourceId& source) : id_(source) {}

  bool is_device() const { return id_.index() == 0; }
  const DeviceId* device() const { return std::get_if<DeviceId>(&id_); }
  const SourceId* source() const { return std::get_if<SourceId>(&id_); }
  // The identifier's own bytes: 32 for a device, 16 for a source.
  std::span<const std::uint8_t> bytes() const;
  // The text form, as in state keys.
  std::string text() const;

  friend auto operator<=>(const FolderOwner&, const FolderOwner&) = default;
  friend bool operator==(const FolderOwner&, const FolderOwner&) = default;

 private:
  std::variant<DeviceId, SourceId> id_;
};

struct PersonInput {
  PersonId id;
  std::string folder;  // as chosen
  OrderTriple added;

  friend bool operator==(const PersonInput&, const PersonInput&) = default;
};

struct DeviceFolderInput {
  PersonId person;
  FolderOwner owner;
  std::string name;  // as chosen
  OrderTriple since;

  friend bool operator==(const DeviceFolderInput&, const DeviceFolderInput&) = default;
};

struct PhoneInput {
  DeviceId id;
  std::optional<PersonId> person;     // whose phone it is
  std::optional<DeviceId> continues;  // the older phone it carries on from
  OrderTriple member;

  friend bool operator==(const PhoneInput&, const PhoneInput&) = default;
};

struct FolderInputs {
  std::vector<PersonInput> persons;
  std::vector<DeviceFolderInput> devices;
  std::vector<PhoneInput> phones;

  // Each list in the state's key order. Keys of any other shape, and
  // identifiers that do not parse, are skipped; a missing or non-text name
  // reads as "Person" or "Device". Every phone the state lists counts,
  // removed or not, so that its folder keeps its owner.
  static FolderInputs from_state(const qor_record::state::State& state);

  friend bool operator==(const FolderInputs&, const FolderInputs&) = default;
};

}  // namespace qor_library::owners
