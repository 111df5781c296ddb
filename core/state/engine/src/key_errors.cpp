// Every key store failure as one of the few errors the page knows how to
// explain, and the device load that most of them come from. Failures are
// sorted by the key store library's own sentences, through its functions,
// so that a change of wording there cannot change a code here.
#include "codes.hpp"
#include "qor/async/blocking.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

namespace ks = qor_keystore;
namespace sys = qor_keystore::system;

constexpr std::string_view kLostCode = "key_store_lost";
constexpr std::string_view kConflictCode = "key_store_conflict";
constexpr std::string_view kLost = "lost";

}  // namespace

// Returns nothing when the error is not a key trouble that is named here. Once the code is the
// lost one, missing details, details that are no object, or a reason that is absent or not a
// string all fall back to the plain word "lost".
std::optional<std::string_view> key_trouble_of(const qor_api::errors::ApiError& error) {
  if (error.code() == kConflictCode) return sys::problem_name(sys::KeyProblem::Conflict);
  if (error.code() != kLostCode) return std::nullopt;
  const auto& details = error.details();
  if (!details || !details->is_object()) return kLost;
  auto it = details->find("reason");
  if (it == details->end() || !it->is_string()) return kLost;
  const auto& reason = it->get_ref<const std::string&>();
  // This one reason shares the lost code but is not reported as key trouble, so it must be tested
  // before the fallback below.
  if (reason == kRecoveryWords) return std::nullopt;
  // The matching name is returned, not a view of reason: reason lives inside the error's details
  // and the view would dangle once the error is gone.
  for (auto problem : {sys::KeyProblem::Denied, sys::KeyProblem::Marker}) {
    if (reason == sys::problem_name(problem)) return sys::problem_name(problem);
  }
  return kLost;
}

namespace online {

qor_api::errors::ApiError key_error_for(std::string_view store, const DeviceKeyError& error) {
  using qor_api::errors::ApiError;
  if (error.kind() != DeviceKeyError::Kind::Store) return ApiError::internal(error.message());
  auto problem = sys::problem_of(error.text());
  // Text that names no known problem is sorted further only for the file store, by its refusal;
  // any other store gets an internal error.
  if (!problem) {
    if (store == ks::store_kind_text(StoreKind::File)) {
      return ApiError::key_store_refused(ks::refusal_name(ks::refusal_of(error.text())));
    }
    return ApiError::internal(error.message());
  }
  const std::string_view word = sys::problem_name(*problem);
  // The first three problems share one code and the last three another, except that word goes
  // along to tell them apart; a conflict needs no word.
  switch (*problem) {
    case sys::KeyProblem::Locked:
    case sys::KeyProblem::NotAvailable:
    case sys::KeyProblem::NotAllowed: return ApiError::key_store_locked(store, word);
    case sys::KeyProblem::Conflict: return ApiError::key_store_conflict(store);
    case sys::KeyProblem::Lost:
    case sys::KeyProblem::Denied:
    case sys::KeyProblem::Marker: return ApiError::key_store_lost(store, word);
  }
  return ApiError::internal(error.message());
}

qor_api::errors::ApiError key_error(const EngineState& state, const DeviceKeyError& error) {
  return key_error_for(state.key_store_name(), error);
}

qor_api::errors::ApiError pending_error_for(std::string_view store,
                                            const RecoveryPendingError& error) {
  // Wrapped as a store error so that key_error_for gets past its kind check and sorts the text; a
  // pending error of another kind has fixed text put in its place.
  const auto as_store = DeviceKeyError::store(error.kind() == RecoveryPendingError::Kind::Store
                                                  ? error.text()
                                                  : std::string(kUnreadablePending));
  auto mapped = key_error_for(store, as_store);
  // Only a 500 is replaced, by the general refusal; every other mapped answer passes unchanged.
  if (mapped.status() == 500) {
    return qor_api::errors::ApiError::key_store_refused(
        ks::refusal_name(ks::KeyFolderRefusal::Other));
  }
  return mapped;
}

boost::asio::awaitable<std::expected<ChosenDevice, DeviceKeyError>> load_device(
    std::shared_ptr<EngineState> state) {
  KeyStoreChoice choice = co_await state->choose_key_store_async();
  SharedKeyStore store = std::move(choice.store);
  auto clock = state->config().clock;
  // The task captures its own handles to store and clock, and the local store stays filled because
  // the result below still needs it.
  auto load = [store, clock] { return ks::load_or_create_device_keys(*store, *clock); };
  auto loaded = co_await qor_async::run_blocking(std::move(load));
  // Two layers: the outer result says whether the blocking task ran through, the inner one whether
  // the keys loaded. The outer must be checked first.
  if (!loaded) co_return std::unexpected(DeviceKeyError::store(std::string(kKeyTaskStopped)));
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  co_return ChosenDevice{std::move(store), std::move(**loaded)};
}

}  // namespace online
}  // namespace qor_state
