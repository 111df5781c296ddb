#pragma once
// The page's view of the node's pairing session: the pairing id text
// ("pr_" and the session number in lower-case hex), the session JSON with
// the joining device, and the one mapping of the node's pairing refusals
// to API errors. Pure: nothing here reaches the node.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/net/pairing/registry.hpp"

namespace qor_state {

using qor_api::errors::ApiError;
using qor_net::pairing::JoiningDevice;
using qor_net::pairing::PairingError;
using qor_net::pairing::PairingStatus;

// "pr_" and the number in lower-case hex without leading zeros.
std::string pairing_id_text(std::uint64_t session);

// The session number of an id text: an optional "pr_", an optional "+",
// then 1 to 16 hex digits of either case (no value beyond 64 bits). Else
// 404 "no such pairing session".
std::expected<std::uint64_t, ApiError> parse_pairing_id(std::string_view id);

// 404 "not_found" "no such pairing session".
ApiError no_such_session();

// The page's word for a role code; empty outside 1 to 5.
std::string_view role_code_word(std::uint64_t code);

// The page's word for a platform code; "unknown" outside 1 to 6.
std::string_view platform_word(std::uint64_t code);

// The device object of a joining device (without the additions of a
// session read).
nlohmann::json device_json(const JoiningDevice& device);

// {"pairing_id", "state", "expires_ms", "is_move"}, with "code" (four
// digits) only while running or waiting for the user, and "device" when
// the node knows the joining device.
nlohmann::json pairing_status_json(const PairingStatus& status);

// The API error of every refusal of the node's pairing.
ApiError pairing_error(const PairingError& error);

}  // namespace qor_state
