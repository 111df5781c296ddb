/*
 * Decodes and writes any message of a record session. The common messages are tried first, and
 * only a type they do not claim reaches the switch over the record types.
 */
#include "qor/net/msg/record.hpp"
#include "read.hpp"

namespace qor_net::msg {

namespace {}  // namespace

Read<RecordMsg> RecordMsg::decode(const Map& m) {
  std::uint64_t type = 0;
  QOR_MSG_READ(type, message_type(m));
  std::optional<Common> common;
  QOR_MSG_READ(common, Common::decode(type, m));
  // An empty optional means the type is not a common one; a faulty common message has already
  // returned its error.
  if (common) {
    return std::visit([](auto&& c) { return RecordMsg{std::move(c)}; }, std::move(common->msg));
  }
  switch (type) {
    case Summary::type: return detail::as_msg<RecordMsg>(Summary::from_map(m));
    case Want::type: return detail::as_msg<RecordMsg>(Want::from_map(m));
    case Entries::type: return detail::as_msg<RecordMsg>(Entries::from_map(m));
    case Reject::type: return detail::as_msg<RecordMsg>(Reject::from_map(m));
    // Nothing is read from the map, so further keys are ignored.
    case Synced::type: return RecordMsg{Synced{}};
    default: return std::unexpected(MsgError::unknown_type(type));
  }
}

Map RecordMsg::to_map() const {
  return std::visit([](const auto& message) { return message.to_map(); }, msg);
}

}  // namespace qor_net::msg
