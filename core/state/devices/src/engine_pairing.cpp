// The pairing operations' reads of the engine state.

#include "qor/state/devices/pairing_devices.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state::devices {
namespace {

// Lends the pairing operations an EngineState through the PairingEngine interface. Apart from the
// shared engine handle it keeps nothing, so every answer is read at the time of the call.
class EnginePairing final : public PairingEngine {
 public:
  explicit EnginePairing(std::shared_ptr<EngineState> engine) : engine_(std::move(engine)) {}

  std::expected<std::shared_ptr<PairingNode>, ApiError> node() override {
    auto running = engine_->running_node();
    // A node that is not running answers with its own error, before the installed node is looked
    // at.
    if (!running) return std::unexpected(std::move(running.error()));
    // The shared handle is kept only for this call.
    auto installed = engine_->installed_node();
    if (!installed)
      return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
    // A new wrapper is made for each call, so callers ask node() again for each operation.
    return std::make_shared<NodePairing>(installed->node);
  }

  std::optional<LibrarySize> library_size() override {
    auto library = engine_->library();
    if (!library) return std::nullopt;
    LibrarySize out;
    out.guard = library->settings().disk_guard;
    // When the totals cannot be read, photo_bytes keeps its default and the guard is still
    // returned.
    if (auto totals = library->photo_totals()) out.photo_bytes = totals->bytes;
    return out;
  }

  Moves& moves() override { return engine_->moves(); }
  bool starting_over() override { return engine_->start_over_pending(); }
  std::optional<std::uint8_t> recovery_words() override { return engine_->recovery_key_state(); }
  void refresh_folders() override { (void)engine_->refresh_folders(); }

  void publish(std::string_view type, nlohmann::json data) override {
    // Without an event bus the event is dropped silently.
    if (const auto& bus = engine_->events()) bus->publish(type, engine_->now_ms(), std::move(data));
  }

  std::uint64_t now_ms() override {
    const auto ms = engine_->now_ms();
    // A negative clock becomes 0; cast directly, -1 would turn into 18446744073709551615.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

 private:
  std::shared_ptr<EngineState> engine_;
};

}  // namespace

std::shared_ptr<PairingEngine> engine_pairing(std::shared_ptr<EngineState> engine) {
  return std::make_shared<EnginePairing>(std::move(engine));
}

}  // namespace qor_state::devices
