/*
 * Reads the folder inputs out of a family state. For persons and folders, one marker slot ("added"
 * or "since") both shows that the record exists and dates it, while the chosen name is looked up
 * under a sibling key. Phones come from the state's device list instead. Names are passed on
 * unchanged, and duplicates are not looked for.
 */
#include "qor/library/owners/inputs.hpp"

#include "qor/record/family/state/keys.hpp"

namespace qor_library::owners {

namespace keys = qor_record::state::keys;
using qor_record::state::State;

OrderTriple OrderTriple::of(const qor_record::entry::OrderKey& at) {
  return OrderTriple{at.wall, at.counter, std::vector<std::uint8_t>(at.tie.begin(), at.tie.end())};
}

OrderTriple OrderTriple::of_slot(const State& state, std::string_view key) {
  const qor_record::state::Slot* slot = state.slot(key);
  return slot ? of(slot->at) : OrderTriple{};
}

// The span points into this object, so it must not outlive it. `source()` is not null here, since
// the variant holds one or the other.
std::span<const std::uint8_t> FolderOwner::bytes() const {
  if (const DeviceId* d = device()) return d->bytes;
  return source()->bytes;
}

std::string FolderOwner::text() const {
  if (const DeviceId* d = device()) return d->text();
  return source()->text();
}

namespace {

// The parts of a key between its "/"s, when there are exactly `n`.
std::optional<std::vector<std::string_view>> split(std::string_view key, std::size_t n) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = key.find('/');
    parts.push_back(key.substr(0, slash));
    // Stops at the first part too many, so a key full of slashes costs no more than `n` + 1 parts.
    // Empty parts count: "person//added" has three.
    if (parts.size() > n) return std::nullopt;
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  if (parts.size() != n) return std::nullopt;
  return parts;
}

// The fallback stands in for a missing slot or a value that is not text; an empty text is returned
// as it is.
std::string text_or(const State& state, std::string_view key, std::string_view fallback) {
  const qor_record::state::Slot* slot = state.slot(key);
  const std::string* text = slot ? slot->value.as_text() : nullptr;
  return text ? *text : std::string(fallback);
}

std::optional<FolderOwner> parse_owner(std::string_view text) {
  if (auto device = DeviceId::from_str(text)) return FolderOwner(*device);
  if (auto source = SourceId::from_str(text)) return FolderOwner(*source);
  return std::nullopt;
}

}  // namespace

FolderInputs FolderInputs::from_state(const State& state) {
  FolderInputs out;

  for (const auto& [key, slot] : state.with_prefix("person/")) {
    const auto parts = split(key, 3);
    // Picks each person once, passing over their other keys. A person with a folder name but no
    // "added" slot is not listed.
    if (!parts || (*parts)[2] != "added") continue;
    const auto id = PersonId::from_str((*parts)[1]);
    if (!id) continue;
    out.persons.push_back(PersonInput{*id, text_or(state, keys::person(*id, "folder"), "Person"),
                                      OrderTriple::of(slot.at)});
  }

  for (const auto& [key, slot] : state.with_prefix("folder/")) {
    const auto parts = split(key, 4);
    if (!parts || (*parts)[3] != "since") continue;
    const auto person = PersonId::from_str((*parts)[1]);
    if (!person) continue;
    const auto owner = parse_owner((*parts)[2]);
    if (!owner) continue;
    out.devices.push_back(DeviceFolderInput{
        *person, *owner, text_or(state, keys::folder(*person, (*parts)[2], "name"), "Device"),
        OrderTriple::of(slot.at)});
  }

  for (const qor_record::state::DeviceSummary& d : state.devices()) {
    if (d.role_code !=
        std::optional<std::uint64_t>(static_cast<std::uint64_t>(qor_record::state::Role::phone))) {
      continue;
    }
    // Without a "member" slot the triple is all zero, so such a phone orders before those with a
    // real one.
    PhoneInput phone{d.id, state.device_person(d.id), std::nullopt,
                     OrderTriple::of_slot(state, keys::device(d.id, "member"))};
    if (const qor_record::state::Slot* link = state.slot(keys::device(d.id, "continues"))) {
      // A link of any other shape leaves `continues` unset, which makes the phone its own root.
      // Whether the linked phone is known is not checked here.
      if (auto bytes = link->value.as_fixed<32>()) phone.continues = DeviceId{*bytes};
    }
    out.phones.push_back(std::move(phone));
  }
  return out;
}

}  // namespace qor_library::owners
