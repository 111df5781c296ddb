// Which key store keeps this computer's keys: the inputs of a choice, the
// choice off the async workers, and what the engine state keeps of it.
#include <fmt/format.h>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/secret_service.hpp"
#include "qor/keystore/system/marker.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

namespace ks = qor_keystore;
namespace sys = qor_keystore::system;

void log_step(ks::KeyItem item, const sys::MoveOutcome& outcome) {
  const auto name = qor_applog::text("item", ks::item_name(item));
  switch (outcome.kind) {
    case sys::MoveOutcome::Kind::NotInFile: return;
    case sys::MoveOutcome::Kind::Copied:
      qor_applog::info(kTarget, "key copied into the system key store", {name});
      return;
    case sys::MoveOutcome::Kind::Moved:
      qor_applog::info(kTarget, "key file removed: the key is in the system key store", {name});
      return;
    case sys::MoveOutcome::Kind::TwoKeys:
      qor_applog::warn(
          kTarget,
          "two different keys are kept (system key store and key file): nothing was changed",
          {name});
      return;
    case sys::MoveOutcome::Kind::Stays:
      qor_applog::info(kTarget, "key stays in the key file for now",
                       {name, qor_applog::text("why", outcome.reason)});
      return;
  }
}

// The troubles a choice itself reports; the others come from key operations.
std::optional<std::string_view> trouble_of(std::optional<sys::KeyProblem> problem) {
  if (!problem) return std::nullopt;
  switch (*problem) {
    case sys::KeyProblem::Conflict:
    case sys::KeyProblem::Denied:
    case sys::KeyProblem::Marker: return sys::problem_name(*problem);
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<qor_crypto::ids::DeviceId> family_device(const std::filesystem::path& family_json) {
  auto read = qor_library::qordir::read_json<nlohmann::json>(family_json);
  if (!read || !*read) return std::nullopt;
  const nlohmann::json& doc = **read;
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("device");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto key = qor_crypto::ids::PublicKey::from_str(it->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  return key->device_id();
}

KeyStoreChoice KeyInputs::choose() {
  SharedKeyStore file = ks::linux::FileKeyStore::shared(keys_folder);
  sys::SharedUseMarker marker = sys::FileMarker::shared(keys_folder);
  if (family_file) expected_device = family_device(*family_file);
  return sys::choose_key_store(system, file, marker, run_id, now_ms, expected_device);
}

KeyInputs EngineState::key_inputs() const {
  KeyInputs inputs;
  inputs.keys_folder = config_.keys_folder;
  // The library folder in use is the remembered one; the start gives no
  // folder of its own. An unreadable config.json only leaves the expected
  // device unknown, so it is read quietly here.
  if (auto config = read_config_quiet()) {
    inputs.family_file =
        qor_library::qordir::QorPaths(std::filesystem::path(config->main_folder)).family_json;
  }
  inputs.run_id = run_id_;
  inputs.now_ms = config_.clock->wall_ms();
  inputs.system = keys_.system.get();
  return inputs;
}

KeyStoreChoice EngineState::choose_key_store() {
  const auto start = config_.clock->monotonic();
  KeyStoreChoice choice = key_inputs().choose();
  qor_applog::info(kTarget, "key store chosen on the calling thread",
                   {qor_applog::num("took_ms", config_.clock->monotonic().millis_since(start))});
  note_choice(choice);
  return choice;
}

boost::asio::awaitable<KeyStoreChoice> EngineState::choose_key_store_async() {
  const auto start = config_.clock->monotonic();
  // Named first: g++ 12 destroys some temporaries of a co_await twice.
  auto choose = [inputs = key_inputs()]() mutable { return inputs.choose(); };
  auto chosen = co_await qor_async::run_blocking(std::move(choose));
  const auto took = qor_applog::num("took_ms", config_.clock->monotonic().millis_since(start));
  if (chosen) {
    qor_applog::info(kTarget, "key store chosen on a blocking thread", {took});
    note_choice(*chosen);
    co_return std::move(*chosen);
  }
  qor_applog::info(kTarget, "key store chosen on a blocking thread",
                   {took, qor_applog::text("error", chosen.error().message())});
  co_return choose_key_store();
}

boost::asio::awaitable<SharedKeyStore> EngineState::key_store_kept() {
  if (auto kept = keys_.kept.get()) co_return kept;
  KeyStoreChoice choice = co_await choose_key_store_async();
  co_return std::move(choice.store);
}

void EngineState::note_choice(const KeyStoreChoice& choice) {
  for (const auto& [item, outcome] : choice.moves) log_step(item, outcome);
  // A ready choice leaves an earlier trouble standing: only the code that
  // saw the key work again may clear it.
  if (auto trouble = trouble_of(choice.problem)) keys_.trouble.exchange(trouble);
  keys_.note.exchange(KeyChoiceNote{choice.earlier_key_set_aside, choice.kind, choice.waiting});
  // The old store is released here, outside the lock.
  keys_.kept.exchange(choice.waiting ? nullptr : choice.store);
}

std::string_view EngineState::key_store_name() const {
  if (auto note = keys_.note.get()) return ks::store_kind_text(note->kind);
  if (auto system = keys_.system.get()) return ks::store_kind_text(system->kind());
  return ks::store_kind_text(StoreKind::File);
}

std::optional<std::string> EngineState::key_store_waiting() {
  auto note = keys_.note.get();
  if (!note || !note->waiting) return std::nullopt;
  return std::string(sys::wait_reason_name(*note->waiting));
}

std::optional<KeyChoiceNote> EngineState::key_choice_note() const { return keys_.note.get(); }

SharedKeyStore EngineState::kept_key_store() const { return keys_.kept.get(); }

void EngineState::note_key_trouble(const std::optional<ApiError>& error) {
  keys_.trouble.exchange(error ? key_trouble_of(*error) : std::nullopt);
}

void EngineState::note_key_trouble_word(std::optional<std::string_view> word) {
  keys_.trouble.exchange(word);
}

std::optional<std::string_view> EngineState::key_trouble() const { return keys_.trouble.get(); }

void EngineState::forget_key_choice() {
  keys_.note.exchange(std::nullopt);
  keys_.kept.exchange(nullptr);
}

KeyRemover EngineState::key_remover() const {
  return [inputs = key_inputs()]() mutable -> ks::KeyStoreResult<void> {
    KeyStoreChoice choice = inputs.choose();
    auto deleted = ks::delete_all_items(*choice.store);
    // A system store that refuses this program its key will not give it up
    // either: forgetting that the key lives there is all that can be done.
    if (!deleted && sys::problem_of(deleted.error().text()) == sys::KeyProblem::Denied) {
      return sys::FileMarker(inputs.keys_folder).clear();
    }
    return deleted;
  };
}

void EngineState::with_system_key_store(SharedSystemKeyStore store) {
  keys_.system.exchange(std::move(store));
}

void EngineState::with_product_system_key_store() { with_system_key_store(ks::system_key_store()); }

bool EngineState::uses_system_key_store() const { return keys_.system.get() != nullptr; }

}  // namespace qor_state
