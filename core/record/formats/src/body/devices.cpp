// Bodies of the membership entries: devices, persons, the root key and the
// active Photo home.

#include "body/clean.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::body {

using detail::cleaned;
using qor_cbor::Map;
using qor_cbor::Value;

namespace {

template <typename Id>
std::optional<decltype(Id::bytes)> bytes_of(const std::optional<Id>& id) {
  if (!id) return std::nullopt;
  return id->bytes;
}

}  // namespace

std::vector<std::string> member_permissions() { return {"member"}; }

Map DeviceAdded::body() const {
  return Map{}
      .with(0, device.bytes)
      .with(1, xkey)
      .with(2, role)
      .with(3, cleaned(name))
      .with_opt(4, bytes_of(person))
      .with(5, Value(permissions))
      .with(6, platform)
      .with(7, Value(cert))
      .with_opt(8, cleaned(folder))
      .with_opt(9, bytes_of(continues))
      .with_opt(10, cleaned(model))
      .with_opt(11, cleaned(maker));
}

Map DeviceRemoved::body() const {
  return Map{}.with(0, device.bytes).with(1, reason).with(2, cut_seq);
}

Map RoleChanged::body() const {
  return Map{}.with(0, device.bytes).with(1, role).with_opt(2, cert);
}

Map DeviceRenamed::body() const {
  return Map{}.with(0, device.bytes).with_opt(1, cleaned(name)).with_opt(2, cleaned(folder));
}

Map PersonAdded::body() const {
  // "shared" is written only as true: a person who is not shared has no key 4.
  return Map{}
      .with(0, person.bytes)
      .with(1, cleaned(name))
      .with(2, cleaned(folder))
      .with(3, Value(permissions))
      .with_opt(4, shared ? std::optional(true) : std::nullopt);
}

Map RecoveryKeyReplaced::body() const { return Map{}.with(0, new_root); }

Map ActivePhotoHomeChosen::body() const { return Map{}.with(0, device.bytes); }

}  // namespace qor_record::body
