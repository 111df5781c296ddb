#pragma once
// One text for an error and the failures under it, for logs and for what a
// person is shown: the error's own text, then ": " and each source's text
// that the text so far does not already contain, then, when operating-system
// errors are among them, " [io kind AddrInUse, os error 98]" (distinct kinds
// once each, joined by "; ").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "qor/quic/error.hpp"

namespace qor_net::error {

// One error of a chain: its text and, when it is an operating-system I/O
// error, that error.
struct ErrorLink {
  std::string text;
  std::optional<std::error_code> os;

  bool operator==(const ErrorLink&) const = default;
};

// The link of a QUIC layer failure (with the OS error of a refused bind).
ErrorLink link_of(const qor_quic::Error& e);
// The link of an operating-system error.
ErrorLink link_of(std::error_code ec);

// The chain's text; `chain[0]` is the error itself, then its sources,
// outermost first.
std::string error_chain_text(std::span<const ErrorLink> chain);

// The I/O error kind of a Linux errno value, by the usual names: "NotFound",
// "PermissionDenied", "AddrInUse", ...; "Uncategorized" for the rest.
std::string_view io_kind_name(int errno_value);

}  // namespace qor_net::error
