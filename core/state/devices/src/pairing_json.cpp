/*
 * Turns pairing values into what the page reads and reads session ids back. pairing_id_text and
 * parse_pairing_id are a pair: an id written by the first is accepted by the second. A status is
 * built from the id, the state and, once a device has joined, device_json, which takes its words
 * from the code tables. Errors from the node pass through pairing_error, which picks the API error
 * and the field the page should mark. Nothing here keeps state.
 */
#include "qor/state/devices/pairing_json.hpp"

#include <fmt/format.h>

#include "qor/api/fields/fields.hpp"
#include "qor/record/family/record/append_error.hpp"

namespace qor_state {
namespace {

using nlohmann::json;
using Kind = PairingError::Kind;

constexpr std::string_view kPrefix = "pr_";
// Codes are the key's number modulo 10000; anything larger never came
// from a code exchange and is not shown.
constexpr std::uint16_t kLargestCode = 9999;

// Returns 0 to 15, or -1 for a character that is no hex digit; callers must test for it before
// shifting the value in.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The failure's text as a debug form prints it: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Control characters are tested on the unsigned value: where char is signed, a UTF-8 byte such
    // as 0xc3 would be negative and pass for one below 0x20.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

ApiError field_error(std::string_view message, std::string_view field, std::string_view problem) {
  return ApiError::validation_failed(message).with_details(
      ApiError::validation_fields({{std::string(field), std::string(problem)}}));
}

}  // namespace

// An unknown code gives an empty view, which device_json shows as null.
std::string_view role_code_word(std::uint64_t code) {
  switch (code) {
    case 1: return "photo_home";
    case 2: return "mirror";
    case 3: return "viewer";
    case 4: return "phone";
    case 5: return "browser";
    default: return {};
  }
}

// Session 255 becomes "pr_ff", in lower case and without leading zeros.
std::string pairing_id_text(std::uint64_t session) {
  return fmt::format("{}{:x}", kPrefix, session);
}

ApiError no_such_session() { return ApiError::not_found("no such pairing session"); }

// Accepts more than pairing_id_text writes: the prefix may be missing, one "+" may follow and
// capitals count as digits, so "pr_1f", "+1F" and "1f" all give 31. Bad text is answered like an
// unknown session, so callers need no separate case.
std::expected<std::uint64_t, ApiError> parse_pairing_id(std::string_view id) {
  if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::unexpected(no_such_session());
  std::uint64_t value = 0;
  for (const char c : id) {
    const int d = hex_digit(c);
    // The size is tested before the shift, because four more bits would push the top ones out.
    // Sixteen times "f" still fits; a seventeenth digit is refused. Leading zeros do no harm.
    if (d < 0 || value > (UINT64_MAX >> 4)) return std::unexpected(no_such_session());
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

std::string_view platform_word(std::uint64_t code) {
  switch (code) {
    case 1: return "android";
    case 2: return "ios";
    case 3: return "windows";
    case 4: return "macos";
    case 5: return "linux";
    case 6: return "web";
    default: return "unknown";
  }
}

json device_json(const JoiningDevice& device) {
  // A missing proposal and an unknown code both end as the empty view, and so as null.
  const auto proposed = device.proposed_role ? role_code_word(*device.proposed_role) : "";
  return {{"kind", device.is_computer() ? "computer" : "phone"},
          {"platform", platform_word(device.platform)},
          {"model", text_or_null(device.model)},
          {"maker", text_or_null(device.make)},
          {"device_name", device.device_name},
          {"suggested_folder", device.suggested_folder},
          {"free_bytes", device.free_bytes ? json(*device.free_bytes) : json(nullptr)},
          {"proposed_role", proposed.empty() ? json(nullptr) : json(proposed)},
          {"no_big_files", device.no_big_files}};
}

json pairing_status_json(const PairingStatus& status) {
  using qor_net::pairing::SessionState;
  json out = {{"pairing_id", pairing_id_text(status.id)},
              {"state", qor_net::pairing::state_wire_name(status.state)},
              {"expires_ms", status.expires_ms},
              {"is_move", status.is_move}};
  // The code is for comparing while the exchange runs or waits for the user; in other states the
  // key is absent.
  const bool shown =
      status.state == SessionState::running || status.state == SessionState::waiting_for_user;
  // Padded to four digits, so 42 is shown as "0042".
  if (shown && status.code && status.code->value() <= kLargestCode)
    out["code"] = fmt::format("{:04}", status.code->value());
  if (status.device) out["device"] = device_json(*status.device);
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind. The return after it answers for a value outside the enumeration.
ApiError pairing_error(const PairingError& error) {
  switch (error.kind()) {
    case Kind::not_photo_home: return ApiError::role_not_allowed("only a Photo home pairs devices");
    // The same answer as for an id that does not parse or does not match.
    case Kind::no_session: return no_such_session();
    case Kind::wrong_state: return ApiError::conflict("not waiting for the user");
    case Kind::person_required: return field_error("person", "person_id", "required");
    case Kind::bad_name:
      return ApiError::validation_failed("the person's name or the device folder cannot be used");
    case Kind::person_exists: return field_error("new_person_name", "new_person_name", "exists");
    case Kind::not_a_phone_of_this_person:
      return field_error("continues", "continues", "out_of_range");
    case Kind::role_required: return field_error("role", "role", "required");
    case Kind::bad_role: return field_error("role", "role", "out_of_range");
    case Kind::move_needs_computer:
      return ApiError::conflict("Move to a new computer adds a computer, not a phone")
          .with_details({{"reason", "not_a_computer"}});
    case Kind::clock_skewed:
      return qor_api::fields::append_error(qor_record::record::AppendError::clock_skewed());
    case Kind::unknown_person: return ApiError::internal("UnknownPerson");
    case Kind::internal: return ApiError::internal("Error(" + debug_quoted(error.text()) + ")");
  }
  return ApiError::internal("Error(" + debug_quoted(error.message()) + ")");
}

}  // namespace qor_state
