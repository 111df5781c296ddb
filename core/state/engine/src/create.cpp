/*
 * Makes a new family as one coroutine, in a fixed order: the names are checked, the device keys
 * loaded, a recovery secret made and kept as pending, and only then the family built from that
 * secret's root key. A failing step returns its error and the later steps do not run.
 */
#include "qor/state/engine/create.hpp"

#include <utility>

#include "qor/api/fields/fields.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"

namespace qor_state::online {

boost::asio::awaitable<std::expected<nlohmann::json, qor_api::errors::ApiError>> create(
    std::shared_ptr<EngineState> state, std::string family_name, std::string your_name,
    std::string folder) {
  if (auto names = qor_api::fields::validate_names(family_name, your_name); !names) {
    co_return std::unexpected(std::move(names.error()));
  }
  auto load = load_device(state);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(key_error_for(state->key_store_name(), loaded.error()));
  auto secret = new_recovery_secret(*state);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  // Taken before the secret is moved into the pending store below; afterwards `secret` no longer
  // holds it.
  auto root = secret->family_root_key();
  auto keep = keep_recovery_pending_reporting(state, loaded->store, std::move(*secret));
  auto kept = co_await std::move(keep);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  auto make = make_family(state, loaded->device.keys, std::move(root), std::move(family_name),
                          std::move(your_name), std::move(folder));
  auto made = co_await std::move(make);
  // Words of a family that does not exist would be shown on the next try.
  if (!made) {
    // `made` keeps its error across this wait, so the caller still learns why the family was not
    // made.
    auto forget = forget_recovery_pending(loaded->store);
    co_await std::move(forget);
  }
  co_return made;
}

}  // namespace qor_state::online
