/*
 * Stands in for the engine in pairing tests: overrides answer from public fields a test sets
 * beforehand, and record what the code under test did in counters and `events`. Node calls go to
 * `scripted`, which the test scripts through the same object.
 */
#pragma once
// The engine as the pairing operations read it, every part set by hand,
// over the scripted node.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/devices/pairing_devices.hpp"
#include "support/scripted_node.hpp"

namespace qor_state::devices {

struct TestEngine final : PairingEngine {
  TestEngine()
      : record(family.record_for(qor_net::testfamily::TestFamily::id(family.home))),
        scripted(std::make_shared<ScriptedPairingNode>(record)) {}

  std::expected<std::shared_ptr<PairingNode>, ApiError> node() override {
    if (!has_family)
      return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
    // Shares ownership with `scripted`, so a script changed later still reaches a caller already
    // holding the node.
    return std::shared_ptr<PairingNode>(scripted);
  }
  std::optional<LibrarySize> library_size() override { return library; }
  Moves& moves() override { return moves_; }
  bool starting_over() override {
    ++start_over_reads;
    return start_over.load();
  }
  std::optional<std::uint8_t> recovery_words() override { return words; }
  void refresh_folders() override { ++refreshes; }
  void publish(std::string_view type, nlohmann::json data) override {
    events.push_back({{"type", type}, {"data", std::move(data)}});
    // What a subscriber saw at publishing.
    if (on_publish) on_publish();
  }
  // Time stands still: repeated reads give the same value.
  std::uint64_t now_ms() override { return 1'700'000'000'000; }

  // Keep `family`, `record`, `scripted` in this order: members initialise as declared, and the
  // constructor builds each from the one before.
  qor_net::testfamily::TestFamily family;
  qor_net::shared::SharedRecord record;
  std::shared_ptr<ScriptedPairingNode> scripted;
  bool has_family = true;
  std::optional<LibrarySize> library = LibrarySize{};
  Moves moves_;
  std::atomic<bool> start_over{false};
  int start_over_reads = 0;
  std::optional<std::uint8_t> words = 2;  // saved
  int refreshes = 0;
  std::vector<nlohmann::json> events;
  std::function<void()> on_publish;
};

}  // namespace qor_state::devices
