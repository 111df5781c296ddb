#pragma once
// Both ends of the welcome. On the Photo home: the entries that make a
// joining device a member (a phone with its person, or a computer with its
// role), how they are appended, and the `PairWelcome` that answers the
// device. On the joining device: the checks of a received welcome against
// the QR code, the Photo home's addresses to remember, and the device's
// first family record built from the welcome.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/storage.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/hlc.hpp"

namespace qor_net::pairing {

using qor_record::body::Item;
using qor_record::record::AppendError;
using qor_record::record::FamilyRecord;

// The most bytes of membership entries a welcome carries (key 5).
inline constexpr std::size_t kWelcomeEntryBytes = 524'288;
// A new person's cleaned name, in characters.
inline constexpr std::size_t kMaxPersonName = 100;

// What the phone branch writes.
struct Plan {
  std::vector<Item> entries;
  std::optional<std::string> device_folder;
  std::optional<PersonId> person;
  std::optional<DeviceId> removed;
};

// ---- the Photo home ----

// The clock of a new certificate: after the record's latest clock and not
// before the wall clock; the texts of `HlcError` on failure.
std::expected<qor_record::hlc::Hlc, qor_record::hlc::HlcError> issued_clock(
    const qor_record::hlc::Hlc& latest, std::uint64_t now_ms);

// Run under the record lock. A phone already a member gets at most a
// rename, and no new certificate.
std::expected<Plan, PairingError> write_member(const FamilyRecord& record, const JoiningDevice& dev,
                                               const PairDecision& decision, std::uint64_t now_ms,
                                               const PairingCtx& ctx);
std::expected<std::vector<Item>, PairingError> write_computer(const FamilyRecord& record,
                                                              const JoiningDevice& dev, Role role,
                                                              std::uint64_t now_ms,
                                                              const PairingCtx& ctx);
std::expected<std::pair<PersonId, std::vector<Item>>, PairingError> choose_person(
    const FamilyRecord& record, const std::optional<PersonChoice>& choice);
std::expected<PersonId, std::string> random_person_id();

// Writes the list (nothing when empty): without the clock check when the
// device's clock was found right (the device's skew note is cleared first).
std::expected<std::vector<Entry>, PairingError> append_for_pairing(const PairingCtx& ctx,
                                                                   const JoiningDevice& dev,
                                                                   std::vector<Item> items);
PairingError append_failed(const AppendError& e);

// The welcome of a member and its person, read from the record afresh.
std::expected<msg::PairWelcome, PairingError> build_welcome(const PairingCtx& ctx,
                                                            const DeviceId& member,
                                                            const std::optional<PersonId>& person);
// The leading entries whose sizes add up to at most `limit` bytes.
std::size_t entries_within(std::span<const std::size_t> sizes, std::size_t limit);

// The folder proposed for a new device, at most 40 characters.
std::string suggested_device_folder(std::optional<std::string_view> model, std::string_view name);

// ---- the joining device ----

// FailedChecks (`JoinError::welcome_refused`) with the reason's text.
std::expected<void, JoinError> check_welcome(const msg::PairWelcome& welcome, const DeviceId& me,
                                             const std::array<std::uint8_t, 32>& box_key,
                                             const FamilyId& family);
// The welcome's dialable addresses in its order, then the QR code's others.
std::vector<SocketAddr> welcome_addrs(const msg::PairWelcome& welcome,
                                      std::span<const SocketAddr> qr_addrs);

// What a successful join brings home.
struct Joined {
  std::vector<SocketAddr> addrs;
  msg::PairWelcome welcome;
  std::string home_name;
  std::string family_name;
  std::uint16_t code = 0;
  DeviceId home{};  // the Photo home, peer of the pairing connection

  // The device's first record, over `storage`: the genesis, then the
  // welcome's entries as sent by the Photo home. Fails when the genesis
  // does not decode or the result does not make `me` a member.
  std::expected<FamilyRecord, std::string> into_record(
      std::unique_ptr<qor_record::store::LogStorage> storage, const DeviceId& me,
      const qor_clock::Clock& clock) const;
};

}  // namespace qor_net::pairing
