#pragma once
// Which bus the wrapper script started the test program on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace secret_service_test {

inline std::string bus_mode() {
  const char* mode = std::getenv("QOR_SECRET_SERVICE_TEST");
  return mode ? mode : "";
}

}  // namespace secret_service_test

// Skips unless the program runs on a bus of that kind (`want` "keyring", or
// "none" for either no service or no bus).
#define REQUIRE_BUS(want)                                                                 \
  do {                                                                                    \
    std::string mode_ = secret_service_test::bus_mode();                                  \
    bool ok_ = std::string(want) == "none" ? (mode_ == "no_service" || mode_ == "no_bus") \
                                           : mode_ == (want);                             \
    if (!ok_)                                                                             \
      GTEST_SKIP() << "needs a session bus of kind " << (want)                            \
                   << " started by tests/run_with_bus.sh (this run: '" << mode_ << "')";  \
  } while (0)
