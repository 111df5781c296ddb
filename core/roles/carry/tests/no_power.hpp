#pragma once
// A computer whose power cannot be held: the sleep guard records and holds
// nothing.

#include <expected>
#include <string>

#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace carry_test {

class NoPower final : public qor_sleep_inhibit::PowerSystem {
 public:
  bool available() override { return false; }
  qor_sleep_inhibit::PowerSource on_battery() override { return {}; }
  std::expected<void, std::string> hold() override { return {}; }
  std::expected<void, std::string> release() override { return {}; }
};

}  // namespace carry_test
