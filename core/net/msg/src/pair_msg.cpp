/*
 * Holds the small pairing messages and the single entry point that decodes any pairing message.
 * PairMsg::decode reads the type from key 0, checks that the type is in range, checks the map's
 * keys against that type's list, and only then runs the type's own from_map. Writing goes the
 * other way through std::visit, with each message supplying its own key 0.
 */
#include <array>
#include <span>

#include "qor/net/msg/common.hpp"
#include "qor/net/msg/pair.hpp"
#include "qor/record/formats/envelope.hpp"
#include "read.hpp"

namespace qor_net::msg {

using qor_cbor::Map;

Map PairDone::to_map() const { return Map{}.with(0, type).with(1, true); }

Read<PairDone> PairDone::from_map(const Map& m) {
  bool ok = false;
  QOR_MSG_READ(ok, Fields::boolean(m, 1));
  // Key 1 carries no choice: false is refused with the same error as a value that is not a
  // boolean.
  if (!ok) return std::unexpected(MsgError::wrong_type(1));
  return PairDone{};
}

Map PairAbort::to_map() const { return Map{}.with(0, type).with(1, reason.code()); }

Read<PairAbort> PairAbort::from_map(const Map& m) {
  std::uint64_t reason = 0;
  QOR_MSG_READ(reason, Fields::uint(m, 1));
  // The number is read raw and then converted by from_code, so this reader itself refuses only a
  // missing or non-integer reason.
  return PairAbort{codes::AbortReason::from_code(reason)};
}

Map PairResume::to_map() const { return Map{}.with(0, type).with(1, family.bytes); }

Read<PairResume> PairResume::from_map(const Map& m) {
  PairResume r;
  QOR_MSG_READ(r.family.bytes, Fields::fixed<16>(m, 1));
  return r;
}

Map PairRole::to_map() const { return Map{}.with(0, type).with(1, role); }

Read<PairRole> PairRole::from_map(const Map& m) {
  PairRole r;
  QOR_MSG_READ(r.role, Fields::uint(m, 1));
  return r;
}

namespace {

// The keys below 32 each type may carry, key 0 included.
constexpr std::array<std::uint64_t, 5> kHelloKeys{0, 1, 2, 3, 4};
constexpr std::array<std::uint64_t, 3> kAnswerKeys{0, 1, 2};
// PairJoin also reads keys 32, 33 and 34. They are not listed because the lists cover only keys
// below 32; a new field below 32 must be added here or its messages are refused.
constexpr std::array<std::uint64_t, 9> kJoinKeys{0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint64_t, 4> kWaitingKeys{0, 1, 2, 3};
// Key 6 was never given a meaning: a welcome carrying it is refused.
constexpr std::array<std::uint64_t, 11> kWelcomeKeys{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
constexpr std::array<std::uint64_t, 2> kOneFieldKeys{0, 1};

std::span<const std::uint64_t> critical_keys(std::uint64_t type) {
  switch (type) {
    case PairHello::type: return kHelloKeys;
    case PairAnswer::type: return kAnswerKeys;
    case PairJoin::type: return kJoinKeys;
    case PairWaiting::type: return kWaitingKeys;
    case PairWelcome::type: return kWelcomeKeys;
    // Stands for PairDone, PairAbort, PairResume and PairRole, which each carry just key 1 beside
    // the type.
    default: return kOneFieldKeys;
  }
}

}  // namespace

Read<PairMsg> PairMsg::decode(const Map& m) {
  std::uint64_t type = 0;
  QOR_MSG_READ(type, message_type(m));
  // This relies on the type numbers running from PairHello to PairRole. Without it, a foreign type
  // would fall into the default branches and be read as a PairRole.
  if (type < PairHello::type || type > PairRole::type)
    return std::unexpected(MsgError::unknown_type(type));
  // Runs before the field readers, so an unknown critical key is reported even when a required key
  // is missing too.
  if (auto keys = qor_record::envelope::check_critical_keys(m, critical_keys(type)); !keys) {
    if (keys.error().kind() == qor_record::envelope::EnvelopeError::Kind::unknown_critical_key) {
      return std::unexpected(MsgError::unknown_critical(keys.error().key()));
    }
    return std::unexpected(MsgError::key_not_unsigned());
  }
  switch (type) {
    case PairHello::type: return detail::as_msg<PairMsg>(PairHello::from_map(m));
    case PairAnswer::type: return detail::as_msg<PairMsg>(PairAnswer::from_map(m));
    case PairJoin::type: return detail::as_msg<PairMsg>(PairJoin::from_map(m));
    case PairWaiting::type: return detail::as_msg<PairMsg>(PairWaiting::from_map(m));
    case PairWelcome::type: return detail::as_msg<PairMsg>(PairWelcome::from_map(m));
    case PairDone::type: return detail::as_msg<PairMsg>(PairDone::from_map(m));
    case PairAbort::type: return detail::as_msg<PairMsg>(PairAbort::from_map(m));
    case PairResume::type: return detail::as_msg<PairMsg>(PairResume::from_map(m));
    // Only PairRole is left here; a new type inside the range needs its own case above, or it is
    // read as a role.
    default: return detail::as_msg<PairMsg>(PairRole::from_map(m));
  }
}

Map PairMsg::to_map() const {
  return std::visit([](const auto& message) { return message.to_map(); }, msg);
}

}  // namespace qor_net::msg
