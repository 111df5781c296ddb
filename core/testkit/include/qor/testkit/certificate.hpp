#pragma once
// A self-signed certificate and key made by `openssl req` for one test run
// (TLS servers of tests: the relay's, say).

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "qor/testkit/command.hpp"

namespace qor_testkit {

// `<dir>/<name>.pem` and `<dir>/<name>.key` for CN localhost with the
// given subject alternative names; openssl's output when it failed.
inline std::string make_certificate(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& alt_names) {
  const auto made = run_command(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName={2} "
      "-keyout '{0}/{1}.key' -out '{0}/{1}.pem' 2>&1",
      dir.string(), name, alt_names));
  return made.status == 0 ? std::string() : made.out;
}

}  // namespace qor_testkit
