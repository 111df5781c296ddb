#include "qor/net/msg/common.hpp"
#include "read.hpp"

namespace qor_net::msg {

namespace {

// Either an identifier of exactly 32 bytes or a text within the usual
// limit; anything else, an over-long text included, is of the wrong type.
Read<std::optional<Subject>> subject_of(const Map& m) {
  const qor_cbor::Value* v = m.get_u(6);
  if (v == nullptr) return std::nullopt;
  if (auto id = v->as_fixed<32>()) return Subject(*id);
  if (const std::string* t = v->as_text(); t != nullptr && t->size() <= max_text)
    return Subject(*t);
  return std::unexpected(MsgError::wrong_type(6));
}

}  // namespace

Map ErrorMsg::to_map() const {
  Map m = Map{}
              .with(0, type)
              .with(1, code.code())
              .with(2, fatal)
              .with_opt(3, message)
              .with_opt(4, after_ms)
              .with_opt(5, number);
  if (subject) {
    std::visit([&](const auto& s) { m.insert(6, s); }, *subject);
  }
  // The details stay one nested map; they are never merged into the message.
  if (details) m.insert(7, *details);
  return m;
}

Read<ErrorMsg> ErrorMsg::from_map(const Map& m) {
  ErrorMsg e(codes::ErrorCode::from_code(0), false);
  QOR_MSG_READ(e.subject, subject_of(m));
  std::uint64_t code = 0;
  QOR_MSG_READ(code, Fields::uint(m, 1));
  e.code = codes::ErrorCode::from_code(code);
  QOR_MSG_READ(e.fatal, Fields::boolean(m, 2));
  QOR_MSG_READ(e.message, Fields::opt_text(m, 3, max_message));
  QOR_MSG_READ(e.after_ms, Fields::opt_uint(m, 4));
  QOR_MSG_READ(e.number, Fields::opt_uint(m, 5));
  QOR_MSG_READ(e.details, Fields::opt_map(m, 7));
  return e;
}

}  // namespace qor_net::msg
