// The move of the Photo home to a new computer, as the page starts,
// follows and cancels it. `Moves` is asked only between the node's calls.

#include <utility>

#include "qor/state/devices/pairing_devices.hpp"
#include "qor/state/devices/pairing_json.hpp"
#include "qor/state/engine/family_setup.hpp"

namespace qor_state::devices {
namespace {

using nlohmann::json;

ApiError starting_over() {
  return ApiError::conflict("this computer is starting over").with_details({{"reason", "running"}});
}

}  // namespace

Value open_move(PairingEngine& engine) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  if (engine.moves().moved_away()) {
    return std::unexpected(ApiError::conflict("this computer has moved its family already")
                               .with_details({{"reason", "moved"}}));
  }
  // Without the words, a family that moved away could not be restored.
  if (const auto words = engine.recovery_words();
      words && (*words == kWordsNotSaved || *words == kWordsLater)) {
    return std::unexpected(
        ApiError::conflict("the recovery key is not saved yet; save it before the move")
            .with_details({{"reason", "recovery_key_not_saved"}}));
  }
  if (engine.starting_over()) return std::unexpected(starting_over());

  auto offer = (*node)->open_move_pairing();
  if (!offer) return std::unexpected(pairing_error(offer.error()));
  engine.moves().set_pairing_id(offer->id);
  // A start over that began while the offer was opened wins: the move's
  // session must not stay open on a computer that is wiping its family.
  if (engine.starting_over()) {
    (void)(*node)->cancel_pairing(offer->id);
    engine.moves().cancel();
    return std::unexpected(starting_over());
  }
  return offer_json(**node, std::move(*offer));
}

Value move_status(PairingEngine& engine) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  json out = engine.moves().move_json();
  if (const auto id = engine.moves().pairing_id()) {
    if (const auto status = (*node)->pairing_status(); status && status->id == *id)
      out["pairing"] = pairing_status_json(*status);
  }
  return out;
}

Value cancel_move(PairingEngine& engine) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  if (const auto id = engine.moves().pairing_id()) (void)(*node)->cancel_pairing(*id);
  engine.moves().cancel();
  return engine.moves().move_json();
}

}  // namespace qor_state::devices
