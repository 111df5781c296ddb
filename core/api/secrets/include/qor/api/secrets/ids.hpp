#pragma once
// Random identifiers made by the API: job ids ("job_" and 12 hex digits),
// event tickets ("tk_" and 32) and the ids of albums the engine makes
// ("alb:<kind>:" and 26 base32 characters) and rules ("rule-" and 26).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "qor/api/secrets/random.hpp"

namespace qor_api::secrets::ids {

// `prefix` and 2n lower-case hex digits. Never fails: when the random source
// fails, the bytes come from a process-wide counter, so ids stay distinct
// (though predictable). Right for names, wrong for anything that grants
// access: use `random_credential` for those.
std::string random_id(std::string_view prefix, std::size_t n);
std::string random_id(std::string_view prefix, std::size_t n, const secrets::RandomSource& source);

// Like `random_id`, but fails with the source's error instead of falling
// back to a guessable counter: for identifiers that are credentials, such
// as event tickets.
std::expected<std::string, secrets::RandomError> random_credential(std::string_view prefix,
                                                                   std::size_t n);
std::expected<std::string, secrets::RandomError> random_credential(
    std::string_view prefix, std::size_t n, const secrets::RandomSource& source);

// "alb:", `kind`, ":" and 16 random bytes in base32, or the source's error.
// Every device of a family makes album ids, so a stand-in such as a counter
// would give two devices the same id and merge their albums.
std::expected<std::string, secrets::RandomError> random_album_id(std::string_view kind);
std::expected<std::string, secrets::RandomError> random_album_id(
    std::string_view kind, const secrets::RandomSource& source);

// "rule-" and 16 random bytes in base32, or the source's error, for the
// same reason.
std::expected<std::string, secrets::RandomError> random_rule_id(
    const secrets::RandomSource& source);

}  // namespace qor_api::secrets::ids
