#pragma once
// A connection to a D-Bus bus by address, and GLib's objects of a call held
// by owning pointers. The connection is closed before it is let go (the
// bus's worker thread would otherwise close the socket some time later, on
// its own), and a bus that goes away never ends the process.

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <string>

namespace qor_gdbus {

struct Unref {
  void operator()(GDBusConnection* c) const;
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;
using Error = std::unique_ptr<GError, Unref>;

// The error's message, or "no reason given" for none.
std::string message_of(const GError* e);

// A client connection to the bus at `address`, authenticated and said hello
// to, within `timeout_ms`: connecting has no time limit of its own, and a
// bus that accepts the socket and then says nothing would hold the caller
// for good. The error is GDBus's message.
std::expected<Connection, std::string> connect(const std::string& address, int timeout_ms);

}  // namespace qor_gdbus
