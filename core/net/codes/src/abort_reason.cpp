/*
 * Gives abort reasons their names and printed form through the shared table helpers; a number
 * without a row becomes "other" and keeps its number.
 */
#include "qor/net/codes/abort_reason.hpp"

#include <ostream>

#include "named.hpp"

namespace qor_net::codes {

namespace {

// Must agree with the constants in the header: a constant without a row here would print as
// "other".
constexpr detail::NameRow kAbortReasonNames[] = {
    {1, "expired"},
    {2, "used"},
    {3, "busy"},
    {4, "unknown_session"},
    {5, "confirmation_failed"},
    {6, "numbers_differ"},
    {7, "rejected_on_computer"},
    {9, "wrong_family"},
    {10, "timeout"},
    {11, "bad_message"},
    {12, "not_member"},
    {13, "cancelled"},
};

}  // namespace

std::string_view AbortReason::name() const { return detail::name_in(kAbortReasonNames, n_); }
bool AbortReason::is_other() const { return name() == "other"; }
std::string AbortReason::text() const { return detail::display(name(), n_); }

std::ostream& operator<<(std::ostream& os, AbortReason r) { return os << r.text(); }

}  // namespace qor_net::codes
