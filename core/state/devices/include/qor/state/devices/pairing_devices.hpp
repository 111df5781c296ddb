#pragma once
// Pairing sessions and the move of the Photo home, as the page drives them
// on the Photo home: open a session, read it (with the role options of a
// joining computer or the persons whose phones share a joining phone's
// model), confirm, reject or cancel it; open, read and cancel the move.
//
// What the operations read of the engine sits behind `PairingEngine`; the
// node's calls behind `PairingNode`. They run on the async runtime's
// workers: each node call is short, no lock (the moves' included) is held
// across one, and the only file work is the library's photo totals and the
// folder refresh after a confirmation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/roles/move/moves.hpp"
#include "qor/state/devices/node_calls.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::devices {

using qor_api::errors::ApiError;
using qor_roles::move::Moves;
using Value = std::expected<nlohmann::json, ApiError>;

// What the role suggestion needs of the open library.
struct LibrarySize {
  std::uint64_t photo_bytes = 0;  // 0 when the index cannot tell
  qor_library::qordir::DiskGuardSettings guard;
};

class PairingEngine {
 public:
  virtual ~PairingEngine() = default;
  // The running node's pairing calls, else 412 "no family yet: finish
  // first start".
  virtual std::expected<std::shared_ptr<PairingNode>, ApiError> node() = 0;
  // The library's photo bytes and guard settings; none when no library can
  // be taken.
  virtual std::optional<LibrarySize> library_size() = 0;
  virtual Moves& moves() = 0;
  // This computer is starting over.
  virtual bool starting_over() = 0;
  // The recovery words' state byte (not saved 0, later 1, saved 2, lost 3);
  // none: unknown.
  virtual std::optional<std::uint8_t> recovery_words() = 0;
  virtual void refresh_folders() = 0;
  virtual void publish(std::string_view type, nlohmann::json data) = 0;
  virtual std::uint64_t now_ms() = 0;
};

// The operations over the engine state: its node (the real node's calls),
// library, moves, start-over flag, recovery words, folders and events.
std::shared_ptr<PairingEngine> engine_pairing(std::shared_ptr<EngineState> engine);

// --- pairing sessions
Value open_pairing(PairingEngine& engine);
// The offer's JSON; a link that cannot be made cancels the session and
// fails with 500 and the link error's text.
Value offer_json(PairingNode& node, PairingOffer offer);
Value pairing_session(PairingEngine& engine, std::string_view id);
Value confirm_pairing(PairingEngine& engine, std::string_view id, const nlohmann::json& body);
Value reject_pairing(PairingEngine& engine, std::string_view id);
// A session that is already gone counts as cancelled.
std::expected<void, ApiError> cancel_pairing(PairingEngine& engine, std::string_view id);

// The persons whose current member phones have this model name key, in
// the order of the record's devices: [{"person_id", "name", "phones"}];
// persons without a name are left out. One read under the record's lock.
nlohmann::json same_model_persons(const qor_net::shared::SharedRecord& record,
                                  std::string_view model_key);

// --- the move of the Photo home
Value open_move(PairingEngine& engine);
Value move_status(PairingEngine& engine);
Value cancel_move(PairingEngine& engine);

}  // namespace qor_state::devices
