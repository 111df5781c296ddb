/*
 * Gives wire error codes their names and printed form. Lookup and formatting come from the shared
 * helpers, so a number without a row still prints with its value, as in "other (99)".
 */
#include "qor/net/codes/error_code.hpp"

#include <ostream>

#include "named.hpp"

namespace qor_net::codes {

namespace {

// Must agree with the constants in the header. The numbers have gaps, such as 16 to 21, so rows
// are found by searching and not by index.
constexpr detail::NameRow kNames[] = {
    {1, "unknown_message"},
    {2, "malformed"},
    {3, "version_too_old"},
    {4, "feature_missing"},
    {5, "not_ready"},
    {6, "duplicate_connection"},
    {7, "limit_exceeded"},
    {8, "timeout"},
    {9, "cancelled"},
    {10, "not_member"},
    {11, "wrong_family"},
    {12, "device_removed"},
    {13, "membership_pending"},
    {14, "role_not_allowed"},
    {15, "clock_skew"},
    {22, "direct_only"},
    {30, "disk_full"},
    {31, "busy"},
    {32, "paused"},
    {33, "io_error"},
    {34, "hash_mismatch"},
    {35, "too_large"},
    {36, "changed_on_source"},
    {40, "not_found"},
    {41, "not_available"},
    {42, "range_invalid"},
    {50, "internal"},
};

}  // namespace

std::string_view ErrorCode::name() const { return detail::name_in(kNames, n_); }
// Decided by the name alone, so no row may itself be called "other".
bool ErrorCode::is_other() const { return name() == "other"; }
std::string ErrorCode::text() const { return detail::display(name(), n_); }

std::ostream& operator<<(std::ostream& os, ErrorCode c) { return os << c.text(); }

}  // namespace qor_net::codes
