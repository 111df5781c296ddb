// The recovery key's state for the settings page, and its replacement: a
// new secret kept as the pending item, the library marked "pending" again,
// and a replacement entry signed by the old root key. The append is the
// point of no return, judged by the folded root; every failure before it
// puts the key store and the mark back.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "qor/api/fields/fields.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/record_reads.hpp"
#include "qor/state/engine/recovery_key.hpp"
#include "qor/state/engine/recovery_key_replace.hpp"
#include "qor/state/engine/root_collect.hpp"

namespace qor_state {

namespace {

namespace fs = std::filesystem;
namespace ks = qor_keystore;
namespace rk = recovery_key;
using qor_crypto::recovery::RecoverySecret;
using qor_library::qordir::RecoveryWordsMark;
using Answer = std::expected<nlohmann::json, ApiError>;

constexpr std::string_view kKeyTarget = "qor_api::state";
constexpr int kSlotTries = 4;
constexpr std::chrono::milliseconds kSlotGap{50};

struct RoleRoots {
  std::optional<qor_record::state::Role> role;
  std::optional<rk::RootsPeek> roots;
};

RoleRoots read_role_roots(const qor_net::shared::SharedRecord& record,
                          const qor_record::ids::DeviceId& me) {
  return record.read([&](const qor_record::record::FamilyRecord& r) {
    return RoleRoots{qor_net::family::member_role(r, me), rk::roots_of(r)};
  });
}

// The checks made before and after the collection; the words' refusal
// stays counted, the others do not.
std::optional<ApiError> replace_refusal(EngineState& state, const RoleRoots& seen,
                                        const rk::RootKey& words, std::uint64_t tried_at) {
  if (seen.role != qor_record::state::Role::photo_home) {
    state.restore_not_counted(tried_at);
    return ApiError::role_not_allowed("only a Photo home makes a new recovery key");
  }
  if (!seen.roots) return ApiError::internal("the family record has no root key");
  if (auto fits = rk::check_words_root(*seen.roots, words); !fits) return fits.error();
  return std::nullopt;
}

// A working copy made through the words, so that the kept value goes back
// exactly as the person would type it.
std::optional<RecoverySecret> copy_through_words(const RecoverySecret& secret) {
  const auto words = secret.to_words();
  std::string phrase;
  for (std::string_view w : words.words()) {
    if (!phrase.empty()) phrase.push_back(' ');
    phrase.append(w);
  }
  auto back = RecoverySecret::from_words(phrase);
  std::fill(phrase.begin(), phrase.end(), '\0');
  if (!back) return std::nullopt;
  return std::move(*back);
}

// Blocking: puts the old words back in the slot, with the checks the undo
// asks for.
std::expected<void, std::string> store_old_words(
    ks::KeyStore& store, const RecoverySecret& words,
    const std::optional<qor_record::ids::FamilyId>& check) {
  if (check) {
    bool clear = false;
    for (int i = 0; i < kSlotTries && !clear; ++i) {
      if (i > 0) std::this_thread::sleep_for(kSlotGap);
      // An item of another family reads as unusable; only a store that
      // did not answer is asked again.
      auto loaded = ks::load_recovery_pending(store, *check);
      if (!loaded && loaded.error().kind() == RecoveryPendingError::Kind::Unusable) break;
      if (!loaded) continue;
      clear = true;
    }
    if (!clear)
      return std::unexpected(std::string("the slot holds an item this call did not write"));
  }
  std::string last;
  for (int i = 0; i < kSlotTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(kSlotGap);
    auto stored = ks::store_recovery_pending_keep_on_doubt(store, words);
    if (stored) return {};
    last = stored.error().text();
  }
  return std::unexpected(std::move(last));
}

}  // namespace

namespace recovery_key {

boost::asio::awaitable<void> undo_new_recovery_key(UndoInputs in) {
  if (in.old_words) {
    bool back = false;
    if (auto copy = copy_through_words(*in.old_words)) {
      auto put = [store = in.store, words = std::move(*copy), check = in.check_family] {
        return store_old_words(*store, words, check);
      };
      auto done = co_await qor_async::run_blocking(std::move(put));
      back = done && *done;
    }
    if (!back) {
      qor_applog::warn(kKeyTarget, "the old pending recovery words could not be stored again");
    } else if (in.files) {
      co_await wipe_files(std::move(*in.files));
    }
  } else {
    co_await qor_state::online::forget_recovery_pending(in.store);
  }
  if (in.library) {
    auto mark = [lib = *in.library, previous = in.previous_mark] {
      return previous ? lib.set_recovery_words_mark(*previous) : lib.clear_recovery_words_mark();
    };
    auto put = co_await qor_async::run_blocking(std::move(mark));
    if (!put || !*put) {
      qor_applog::warn(kKeyTarget,
                       "the recovery words mark could not be put back after a failed replacement");
    }
  }
}

}  // namespace recovery_key

std::expected<nlohmann::json, ApiError> EngineState::recovery_key_get() const {
  auto installed = installed_node();
  if (!installed) {
    if (auto node = running_node(); !node) return std::unexpected(node.error());
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  }
  const auto word = recovery_words_word(recovery_key_state().value_or(kWordsNotSaved));
  const auto replaced = installed->node.ctx()->record.read(
      [](const qor_record::record::FamilyRecord& r) { return rk::replaced_info(r); });
  nlohmann::json out{{"state", word}};
  if (replaced) {
    out["replaced"] = {{"at_ms", replaced->at_ms},
                       {"computer", replaced->computer ? nlohmann::json(*replaced->computer)
                                                       : nlohmann::json(nullptr)}};
  }
  return out;
}

boost::asio::awaitable<Answer> EngineState::recovery_key_replace(nlohmann::json body) {
  auto self = shared_from_this();
  const auto clock = config_.clock;
  // 1. The wrong-words limit.
  const std::uint64_t tried_at = clock->wall_ms();
  if (auto counted = restore_try(tried_at); !counted) co_return std::unexpected(counted.error());
  // 2. The old words; the typed strings go at once.
  auto typed = recovery_secret(body);
  if (auto it = body.find("recovery_words"); it != body.end() && it->is_array()) {
    for (auto& w : *it) {
      if (w.is_string()) {
        auto& text = w.get_ref<std::string&>();
        std::fill(text.begin(), text.end(), '\0');
      }
    }
  }
  if (!typed) co_return std::unexpected(typed.error());
  std::optional<RecoverySecret> old = std::move(*typed);
  const auto old_root = old->family_root_key();
  const rk::RootKey old_public = old_root.public_key();

  // 3, 4. One replacement at a time, on the running node.
  auto held = co_await replace_mu_.lock();
  auto installed = installed_node();
  if (!installed) {
    if (auto node = running_node(); !node) co_return std::unexpected(node.error());
    co_return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  }
  const qor_net::node::Node node = installed->node;
  const auto record = node.ctx()->record;
  const auto me = node.ctx()->device;

  // 5. Role, roots, words.
  const RoleRoots first = read_role_roots(record, me);
  if (auto refused = replace_refusal(*this, first, old_public, tried_at)) {
    co_return std::unexpected(std::move(*refused));
  }

  // 6. The newest root chain from drives and computers.
  std::optional<Library> open;
  if (auto lib = library(); lib) open = std::move(*lib);
  {
    auto collect = root_collect::collect_root_log_on(
        self, node, record, open, qor_record::ids::DeviceId{first.roots->current});
    auto collected = co_await std::move(collect);
    if (!collected) {
      restore_not_counted(tried_at);
      co_return std::unexpected(collected.error());
    }
  }

  // 7. The same checks on the fresher record.
  const RoleRoots second = read_role_roots(record, me);
  if (auto refused = replace_refusal(*this, second, old_public, tried_at)) {
    co_return std::unexpected(std::move(*refused));
  }

  // 8. The words are right.
  restore_not_counted(tried_at);
  auto fresh = qor_state::online::new_recovery_secret(*this);
  if (!fresh) co_return std::unexpected(fresh.error());
  const RecoverySecret next = std::move(*fresh);
  const rk::RootKey next_public = next.family_root_key().public_key();

  // 9. What the pending slot holds now.
  const SharedKeyStore store = co_await key_store_kept();
  const auto family_id =
      record.read([](const qor_record::record::FamilyRecord& r) { return pending_family_id(r); });
  const auto family_text = record.read(
      [](const qor_record::record::FamilyRecord& r) { return r.identity().family.text(); });
  rk::OldPending before;
  {
    auto read = [store, family_id] { return ks::load_recovery_pending(*store, family_id); };
    auto loaded = co_await qor_async::run_blocking(std::move(read));
    if (!loaded) {
      before.held = rk::OldPending::ReadFailed{};
    } else if (!*loaded) {
      // An item of another family (or not readable as one) is kept as it is.
      before.held = loaded->error().kind() == RecoveryPendingError::Kind::Unusable
                        ? rk::OldPending::Held(rk::OldPending::Other{})
                        : rk::OldPending::Held(rk::OldPending::ReadFailed{});
    } else if (!**loaded) {
      before.held = rk::OldPending::Nothing{};
    } else if ((**loaded)->family_id() == old->family_id()) {
      before.held = rk::OldPending::Words{std::move(***loaded)};
    } else {
      before.held = rk::OldPending::Other{};
    }
  }
  const bool had_words = std::holds_alternative<rk::OldPending::Words>(before.held);

  // 10. The library's mark as it is.
  std::optional<RecoveryWordsMark> old_mark;
  if (open) {
    auto read = [lib = *open] { return lib.recovery_words_mark(); };
    auto mark = co_await qor_async::run_blocking(std::move(read));
    if (!mark || !*mark) {
      const std::string why =
          !mark ? mark.error().message() : std::string((*mark).error().message());
      co_return std::unexpected(ApiError::internal(
          "the recovery words mark could not be read; nothing was changed (" + why + ")"));
    }
    old_mark = **mark;
  }

  // 11-13. The new words kept; what that set aside.
  const fs::path keys = config_.keys_folder;
  const auto aside_before = rk::set_aside_files(keys);
  auto keep = qor_state::online::keep_recovery_pending_reporting(self, store, next);
  auto kept = co_await std::move(keep);
  std::vector<fs::path> new_aside;
  for (const auto& p : rk::set_aside_files(keys)) {
    if (!std::binary_search(aside_before.begin(), aside_before.end(), p)) new_aside.push_back(p);
  }

  auto undo_inputs = [&](bool check) {
    rk::UndoInputs in;
    in.store = store;
    if (auto* words = std::get_if<rk::OldPending::Words>(&before.held)) {
      in.old_words = words->secret;
      in.files = new_aside;
    }
    if (check) in.check_family = next.family_id();
    in.library = open;
    in.previous_mark = old_mark;
    return in;
  };

  // 14. Keeping failed: drop what may have been written, then put back.
  if (!kept) {
    const bool read_failed = std::holds_alternative<rk::OldPending::ReadFailed>(before.held);
    const bool empty = std::holds_alternative<rk::OldPending::Nothing>(before.held);
    auto drop = [store, next, outright = (empty || read_failed) && new_aside.empty()] {
      if (!outright) {
        auto now = ks::load_recovery_pending(*store, next.family_id());
        if (!now || !*now || !(**now == next)) return;
      }
      (void)ks::delete_recovery_pending(*store);
    };
    (void)co_await qor_async::run_blocking(std::move(drop));
    if (had_words) {
      rk::UndoInputs in = undo_inputs(true);
      in.library.reset();  // the mark was not touched yet
      co_await rk::undo_new_recovery_key(std::move(in));
    }
    co_return std::unexpected(kept.error());
  }

  // 15. The library says "pending" again.
  if (open) {
    auto write = [lib = *open] { return lib.set_recovery_words_mark(RecoveryWordsMark::pending); };
    auto written = co_await qor_async::run_blocking(std::move(write));
    if (!written || !*written) {
      co_await rk::undo_new_recovery_key(undo_inputs(false));
      co_return std::unexpected(ApiError::internal(
          "the mark for the new recovery words could not be written; nothing was changed"));
    }
  }

  // 16. The replacement, signed by the old root.
  const std::vector<qor_record::body::Item> items{
      qor_record::body::RecoveryKeyReplaced{next_public}.item()};
  const auto appended = record.append(old_root, items, *clock);
  const bool taken = appended && record.read([&](const qor_record::record::FamilyRecord& r) {
    return r.state().root() == std::optional<rk::RootKey>(next_public);
  });

  // 18. Not taken: everything back.
  if (!taken) {
    co_await rk::undo_new_recovery_key(undo_inputs(false));
    if (appended) {
      co_return std::unexpected(ApiError::internal(
          "the family record did not take the new recovery key; nothing was changed"));
    }
    co_return std::unexpected(qor_api::fields::append_error(appended.error()));
  }

  // 17. Taken.
  if (had_words) co_await rk::wipe_files(new_aside);
  old.reset();
  {
    std::lock_guard lock(inner_mu_);
    inner_.recovery_key = kWordsNotSaved;
  }
  forget_light_answers();
  const std::int64_t at = now_ms();
  if (const auto& bus = events()) {
    bus->publish("record.changed", at, {{"areas", nlohmann::json::array({"recovery_key"})}});
  }
  co_return Answer(nlohmann::json{
      {"recovery_key", "not_saved"}, {"family_id", family_text}, {"replaced_at_ms", at}});
}

}  // namespace qor_state
