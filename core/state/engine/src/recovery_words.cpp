// The family's recovery words from the family's making until the person
// says they were written down: the pending item in the key store, the words
// shown, saving later, the words saved and the words noted as lost.
//
// The state byte lives under the live-handles lock, which is never held
// across a key store call or a file write; the saved confirmation reads it
// again after its key store step for that reason.
#include <utility>

#include "codes.hpp"
#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/record_reads.hpp"
#include "qor/state/phones/library_home.hpp"

namespace qor_state {

namespace {

namespace ks = qor_keystore;
using qor_crypto::recovery::RecoverySecret;
using qor_library::qordir::RecoveryWordsMark;

constexpr std::string_view kAlreadySavedShown = "the recovery key was already saved";
constexpr std::string_view kAlreadySaved = "already saved";
constexpr std::string_view kMarkStopped = "the task that writes the mark stopped";

// kRecoveryWords names what is lost, so showing the words and confirming them answer a missing
// item with the same error.
ApiError words_lost(std::string_view store) {
  return ApiError::key_store_lost(store, kRecoveryWords);
}

void warn(std::string_view message) { qor_applog::warn(kTarget, message); }

}  // namespace

// The default also takes in kWordsNotSaved, so an unknown byte reads as "not_saved" and never as
// saved.
std::string_view recovery_words_word(std::uint8_t state) {
  switch (state) {
    case kWordsLater: return "later";
    case kWordsSaved: return "saved";
    case kWordsLost: return "lost";
    default: return "not_saved";
  }
}

// Puts a newly made family's library and watcher in place of earlier ones. The phones are loaded
// first because the library is moved away under the lock; after that the parameter no longer holds
// a usable handle.
void EngineState::install_new_family(Library library,
                                     std::optional<qor_library::watch::Watcher> watcher) {
  // The phones' reports live in the library's hidden folder.
  phones_.load(
      qor_state::phones::library_home(library, writer(qor_files::SafeFs::make(config_.clock))));
  std::optional<Library> old;
  std::optional<qor_library::watch::Watcher> old_watcher;
  {
    // Library, watcher, words' state and step change under one hold, so a reader never sees the
    // new library with the old family's state. The old handles are only moved out here.
    std::lock_guard lock(inner_mu_);
    old = std::exchange(inner_.library, std::move(library));
    old_watcher = std::exchange(inner_.watcher, std::move(watcher));
    inner_.recovery_key = kWordsNotSaved;
    memo_.forget();
    inner_.step = Step::recovery_key;
  }
  // Closing may wait on threads: outside the lock.
  old_watcher.reset();
  old.reset();
  // Album work begun under an earlier library is worth nothing now.
  album_list_->library_changes();
  // Sent last: whoever wakes on it finds the library already installed.
  library_opened_.send(true);
}

// Gives the words to the screen from the pending item in the key store; nothing is changed unless
// the item turns out to be missing. The load runs right here on the calling thread, not on the
// blocking pool.
std::expected<nlohmann::json, ApiError> EngineState::setup_recovery_words() {
  if (recovery_key_state() == kWordsSaved)
    return std::unexpected(ApiError::gone(kAlreadySavedShown));
  if (auto node = running_node(); !node) return std::unexpected(node.error());
  SharedKeyStore store = kept_key_store();
  if (!store) store = choose_key_store().store;
  auto family = node_family();
  if (!family) {
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  }
  const auto id = family->record.read(
      [](const qor_record::record::FamilyRecord& r) { return pending_family_id(r); });

  // Three outcomes: an error, a successful look that found no item (an empty optional), or the
  // secret. Only the empty one may lead to "lost"; an unusable item or a failing store leaves the
  // words' state alone.
  auto loaded = ks::load_recovery_pending(*store, id);
  if (!loaded) {
    if (loaded.error().kind() == RecoveryPendingError::Kind::Unusable) {
      warn(
          "the pending recovery key is in the key store and cannot be used: the words cannot be "
          "shown, the item is left as it is");
      return std::unexpected(ApiError::recovery_words_unreadable());
    }
    return std::unexpected(qor_state::online::key_error_for(
        key_store_name(), DeviceKeyError::store(loaded.error().text())));
  }
  if (!*loaded) {
    // The state is read a second time because a confirmation may have finished since the first
    // check and deleted the item. Its absence is then expected, and the answer is "gone" instead
    // of "lost".
    if (recovery_key_state() == kWordsSaved) {
      return std::unexpected(ApiError::gone(kAlreadySavedShown));
    }
    warn(
        "the recovery words are not in the key store, and they were not saved: they cannot be "
        "shown");
    note_recovery_lost();
    return std::unexpected(words_lost(key_store_name()));
  }
  const RecoverySecret secret = std::move(**loaded);
  // The move leaves the optional engaged with a moved-from secret; the reset destroys that
  // remainder now and not at the end of the function.
  loaded->reset();
  const auto words = secret.to_words();
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view w : words.words()) list.push_back(std::string(w));
  return nlohmann::json{{"words", std::move(list)}};
}

// Postpones the saving: the step goes on to ready whatever the words' state is. Lost words stay
// lost, and the answer then says "lost" and not "later".
nlohmann::json EngineState::setup_recovery_words_later() {
  std::uint8_t now = kWordsLater;
  {
    std::lock_guard lock(inner_mu_);
    if (inner_.recovery_key != kWordsLost) inner_.recovery_key = kWordsLater;
    // Safe to dereference: an empty optional compares unequal to kWordsLost, so the line above has
    // filled it.
    now = *inner_.recovery_key;
    memo_.forget();
    inner_.step = Step::ready;
  }
  return {{"recovery_key", recovery_words_word(now)}};
}

// Turns the state to lost, but only when an open library's mark reads as pending. With no library,
// an unreadable mark or any other mark nothing changes. The mark is read before the lock is taken,
// so callers must not hold inner_mu_.
void EngineState::note_recovery_lost() {
  auto open = library();
  if (!open) return;
  auto mark = open->recovery_words_mark();
  if (!mark || *mark != RecoveryWordsMark::pending) return;
  std::lock_guard lock(inner_mu_);
  // A confirmation may have set the state to saved after the mark was read; that newer state wins.
  if (inner_.recovery_key == kWordsSaved) return;
  inner_.recovery_key = kWordsLost;
  memo_.forget();
}

// Confirms the words in a fixed order: look for the item, set the state, write the mark, delete
// the item. Deleting comes last, so a failed mark write still leaves the words in the key store to
// be shown again.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>>
EngineState::setup_recovery_words_saved_impl() {
  using Answer = std::expected<nlohmann::json, ApiError>;
  const auto first = recovery_key_state();
  if (first == kWordsSaved) co_return std::unexpected(ApiError::gone(kAlreadySaved));
  if (first == kWordsLost) co_return std::unexpected(words_lost(key_store_name()));
  if (auto node = running_node(); !node) co_return std::unexpected(node.error());
  auto family = node_family();
  if (!family) {
    co_return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  }
  const auto id = family->record.read(
      [](const qor_record::record::FamilyRecord& r) { return pending_family_id(r); });

  SharedKeyStore store = co_await key_store_kept();
  // Only whether the item is there counts: the secret read goes at once.
  enum class Found : std::uint8_t { yes, no, unusable };
  // An unusable item comes back as a value, not an error, so any error left over is a failure of
  // the store itself. The secret is destroyed on the blocking thread; only the Found value travels
  // back.
  auto look = [store, id]() -> std::expected<Found, RecoveryPendingError> {
    auto loaded = ks::load_recovery_pending(*store, id);
    if (!loaded) {
      if (loaded.error().kind() == RecoveryPendingError::Kind::Unusable) return Found::unusable;
      return std::unexpected(loaded.error());
    }
    return *loaded ? Found::yes : Found::no;
  };
  auto looked = co_await qor_async::run_blocking(std::move(look));
  // Two layers: the outer result is empty when the blocking task itself stopped, the inner one
  // carries the look's own error.
  if (!looked) co_return std::unexpected(ApiError::internal(qor_state::online::kKeyTaskStopped));
  if (!*looked) {
    co_return std::unexpected(qor_state::online::key_error_for(
        key_store_name(), DeviceKeyError::store(looked->error().text())));
  }
  if (**looked == Found::unusable) {
    warn(
        "\"I saved it\" for a pending recovery key that cannot be used: nothing was written, the "
        "item is left as it is");
    co_return std::unexpected(ApiError::recovery_words_unreadable());
  }
  if (**looked == Found::no) {
    warn("\"I saved it\" for words that are not in the key store: nothing was written");
    // Goes to the blocking pool because it reads the library's mark. The captured self keeps the
    // state alive until the task has run.
    auto note = [self = shared_from_this()] { self->note_recovery_lost(); };
    (void)co_await qor_async::run_blocking(std::move(note));
    co_return std::unexpected(words_lost(key_store_name()));
  }

  std::optional<std::uint8_t> before;
  std::optional<Library> open;
  {
    // Checked again after the waits. Of two confirmations that both passed the first check, the
    // one that takes the lock first sets saved, and the other finds it here and answers "gone".
    std::lock_guard lock(inner_mu_);
    if (inner_.recovery_key == kWordsLost) co_return std::unexpected(words_lost(key_store_name()));
    if (inner_.recovery_key == kWordsSaved)
      co_return std::unexpected(ApiError::gone(kAlreadySaved));
    // The former value is kept for the way back: if the state was later and the mark cannot be
    // written, it becomes later again and the person can confirm once more.
    before = std::exchange(inner_.recovery_key, kWordsSaved);
    memo_.forget();
    open = inner_.library;
  }

  // Without an open library there is no mark to write, and the item is deleted all the same.
  if (open) {
    auto write = [lib = *open] { return lib.set_recovery_words_mark(RecoveryWordsMark::saved); };
    auto written = co_await qor_async::run_blocking(std::move(write));
    if (!written || !*written) {
      {
        std::lock_guard lock(inner_mu_);
        inner_.recovery_key = before;
        memo_.forget();
      }
      warn("the mark that the recovery words were saved could not be written; nothing was deleted");
      co_return std::unexpected(ApiError::internal(written ? std::string(written->error().message())
                                                           : std::string(kMarkStopped)));
    }
  }

  SharedKeyStore again = co_await key_store_kept();
  // Named, as every function handed to a wait here: g++ 12 destroys a
  // temporary of a co_await expression twice.
  auto remove = [again] { return ks::delete_recovery_pending(*again); };
  auto removed = co_await qor_async::run_blocking(std::move(remove));
  // From here on a failure is only logged and the answer stays "saved", since the state is already
  // set. A reopen that finds the mark saved and the item still present deletes it.
  if (!removed) {
    warn(
        "the key store task that deletes the pending recovery item stopped; the next start "
        "deletes it");
  } else if (!*removed) {
    warn("the pending recovery item could not be deleted after the mark was written: " +
         removed->error().message() + "; the next start deletes it");
  }
  co_return Answer(nlohmann::json{{"recovery_key", "saved"}, {"saved_at_ms", now_ms()}});
}

namespace online {

std::expected<RecoverySecret, ApiError> new_recovery_secret(const EngineState&) {
  auto made = RecoverySecret::generate();
  if (!made)
    return std::unexpected(ApiError::internal(std::string(kNoRandom) + made.error().message()));
  return std::move(*made);
}

// Stores a new family's secret as the pending item and tells through Aside whether an earlier item
// was moved out of the way. The arguments are taken by value, so they live as long as the
// coroutine does.
boost::asio::awaitable<std::expected<Aside, ApiError>> keep_recovery_pending_reporting(
    std::shared_ptr<EngineState> state, SharedKeyStore store, RecoverySecret secret) {
  const std::uint64_t now = static_cast<std::uint64_t>(state->now_ms());
  auto keep = [store, now,
               secret = std::move(secret)]() -> std::expected<bool, RecoveryPendingError> {
    // Must come before the store call, or the item found and renamed would be the new one. If it
    // fails nothing is stored, so an earlier family's item is not written over.
    auto aside = ks::set_aside_existing_recovery_pending_checked(*store, now);
    if (!aside) return std::unexpected(RecoveryPendingError::store(aside.error().error.text()));
    if (*aside) {
      qor_applog::warn(kTarget,
                       "first start: a pending recovery key was already in the key store; it is "
                       "kept under another name");
    }
    if (auto kept = ks::store_recovery_pending(*store, secret); !kept) {
      return std::unexpected(RecoveryPendingError::store(kept.error().text()));
    }
    return *aside;
  };
  auto done = co_await qor_async::run_blocking(std::move(keep));
  // A stopped task is turned into a store error, so both kinds of failure share one path for the
  // log and the answer.
  std::expected<bool, RecoveryPendingError> result =
      done ? std::move(*done)
           : std::expected<bool, RecoveryPendingError>(
                 std::unexpected(RecoveryPendingError::store(std::string(kKeyTaskStopped))));
  if (!result) {
    auto error = pending_error_for(state->key_store_name(), result.error());
    qor_applog::warn(kTarget,
                     "first start: the recovery key could not be kept in the key store; nothing "
                     "was made",
                     {qor_applog::text("code", error.code())});
    co_return std::unexpected(std::move(error));
  }
  co_return Aside{*result};
}

// Takes back the pending item when the family was not made. It returns nothing: a failure is
// logged and does not hide the error that led here.
boost::asio::awaitable<void> forget_recovery_pending(SharedKeyStore store) {
  auto remove = [store] { return ks::delete_recovery_pending(*store); };
  auto removed = co_await qor_async::run_blocking(std::move(remove));
  if (!removed || !*removed) {
    qor_applog::warn(kTarget,
                     "first start: the pending recovery key of a family that was not made could "
                     "not be removed; the next try replaces it");
  }
}

}  // namespace online

}  // namespace qor_state
