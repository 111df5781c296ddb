/*
 * Gets the type number out of a message map and picks the reader for the common messages by it,
 * with the conversion of Bye beside them.
 */
#include "qor/net/msg/common.hpp"

#include "read.hpp"

namespace qor_net::msg {

// A key 0 that is absent and one that is not unsigned give the same error.
Read<std::uint64_t> message_type(const Map& m) {
  auto t = m.get_uint(0);
  if (!t) return std::unexpected(MsgError::no_type());
  return *t;
}

Map Bye::to_map() const { return Map{}.with(0, type).with(1, code.code()).with_opt(2, extra); }

Read<Bye> Bye::from_map(const Map& m) {
  Bye b;
  std::uint64_t code = 0;
  QOR_MSG_READ(code, Fields::uint(m, 1));
  b.code = codes::ErrorCode::from_code(code);
  QOR_MSG_READ(b.extra, Fields::opt_uint(m, 2));
  return b;
}

namespace {

template <class M>
Read<std::optional<Common>> wrap(Read<M> r) {
  if (!r) return std::unexpected(r.error());
  return Common{std::move(*r)};
}

}  // namespace

// Has three outcomes: a message, its reader's error, or a successful nullopt for a type that is
// not common, so type 16 is no error here.
Read<std::optional<Common>> Common::decode(std::uint64_t type, const Map& m) {
  switch (type) {
    case Hello::type: return wrap(Hello::from_map(m));
    case Welcome::type: return wrap(Welcome::from_map(m));
    case ErrorMsg::type: return wrap(ErrorMsg::from_map(m));
    case Bye::type: return wrap(Bye::from_map(m));
    default: return std::nullopt;
  }
}

Map Common::to_map() const {
  return std::visit([](const auto& message) { return message.to_map(); }, msg);
}

}  // namespace qor_net::msg
