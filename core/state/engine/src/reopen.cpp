// A computer of a family comes back to it at every start without asking:
// the folder it uses, its keys, the library and the family record opened,
// the recovery words' state worked out, everything installed, and the node
// started. And at quit, the network side closed within a limit without
// losing the path ledger's last changes.
//
// The library, the record storage and the record open on the blocking pool,
// as the key store work does: none of it blocks an async worker. A failure before the
// install leaves whatever an earlier reopen installed as it was; what this
// one opened closes when its handles go.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/record_reads.hpp"
#include "qor/state/phones/library_home.hpp"

namespace qor_state {

namespace {

namespace fs = std::filesystem;
namespace ks = qor_keystore;
using qor_library::qordir::RecoveryWordsMark;
using qor_record::record::FamilyRecord;

constexpr std::string_view kReopenTarget = "qor_api::state";

// The recovery words' state from the library's mark and whether the key
// store still holds the family's pending item (a failed look counts as
// holding it: the words may still be there).
std::uint8_t reopened_words(std::optional<RecoveryWordsMark> mark, bool item_held) {
  if (mark == RecoveryWordsMark::pending) return item_held ? kWordsLater : kWordsLost;
  if (mark == RecoveryWordsMark::saved) return kWordsSaved;
  return item_held ? kWordsLater : kWordsSaved;
}

// What the reopen's disk steps need, copied so that they run on the
// blocking pool without touching the state.
struct DiskInputs {
  fs::path folder;
  std::string app_version;
  qor_clock::SharedClock clock;
  std::string computer_name;
  qor_record::ids::DeviceId me;
  qor_files::SafeFs::StepHook library_files;
  qor_files::SafeFs::StepHook record_files;
};

struct OnDisk {
  std::optional<Library> library;
  FamilyRecord record;
  std::uint8_t role = 0;
  qor_record::ids::FamilyId pending_family;
  std::optional<RecoveryWordsMark> mark;
  std::uint64_t library_open_ms = 0;
  std::uint64_t family_record_ms = 0;
};

std::expected<OnDisk, ApiError> open_on_disk(const DiskInputs& in) {
  const auto& clock = in.clock;
  // 7. The library in the background mode: the received list is trusted by
  // its header, its reconciliation and the preview clean-up run behind.
  const auto library_start = clock->monotonic();
  qor_library::core::LibraryConfig lc;
  lc.photo_folder = in.folder;
  lc.engine_version = in.app_version;
  lc.clock = clock;
  lc.space = qor_state::online::space_source();
  lc.trash = qor_state::online::trash_source();
  lc.host = in.computer_name;
  lc.device = in.me;
  // The remembered folder is this computer's library: a hidden folder gone
  // since the look is reported as deleted, not taken for a new one.
  lc.known = true;
  lc.seams.files = in.library_files;
  auto open = Library::open_with(std::move(lc), {}, true);
  if (!open) return std::unexpected(ApiError::from(open.error()));
  std::optional<Library> library = std::move(open->library);
  const std::uint64_t library_open_ms = clock->monotonic().millis_since(library_start);

  // 8. The family's identity as family.json gives it.
  const auto& info = library->family_info();
  const auto family = qor_record::ids::FamilyId::from_str(info.family);
  if (!family) {
    return std::unexpected(ApiError::internal("family.json's family id does not parse"));
  }
  const auto genesis = qor_record::ids::Hash32::from_str(info.genesis);
  if (!genesis) {
    return std::unexpected(ApiError::internal("family.json's genesis hash does not parse"));
  }

  // 9, 10. The record storage in the log folder, and the record over it.
  auto files = qor_files::SafeFs::make(clock);
  if (in.record_files) files = files.with_step_hook(in.record_files);
  auto dir = qor_record::store::DirStorage::open(library->paths().log.string(), *family, in.me,
                                                 *clock, files);
  if (!dir) return std::unexpected(ApiError::internal(dir.error().message()));
  FamilyRecord record =
      FamilyRecord::open({false, *family, *genesis, in.me}, std::move(dir->storage),
                         std::move(dir->loaded), clock->wall_ms());

  // 11. The folders' owners as the record has them.
  (void)library->set_folders(qor_library::owners::FolderInputs::from_state(record.state()));

  // 12. This computer's role; a code the node does not know is a Photo home.
  const std::uint8_t role =
      qor_state::online::role_byte_of(qor_state::online::role_code_of(record, in.me));

  // 13. The recovery words' mark.
  const auto pending_family = pending_family_id(record);
  std::optional<RecoveryWordsMark> mark;
  if (auto read = library->recovery_words_mark(); !read) {
    qor_applog::warn(kReopenTarget,
                     "settings.json could not be read again for the recovery words mark",
                     {qor_applog::text("error", read.error().message())});
  } else {
    mark = *read;
  }
  const std::uint64_t since_library = clock->monotonic().millis_since(library_start);
  return OnDisk{std::move(library),
                std::move(record),
                role,
                pending_family,
                mark,
                library_open_ms,
                since_library > library_open_ms ? since_library - library_open_ms : 0};
}

}  // namespace

boost::asio::awaitable<std::expected<void, ApiError>> EngineState::reopen_if_configured() {
  using Outcome = std::expected<void, ApiError>;
  // 1. A start over an earlier run left is finished first; the family is
  // not reopened meanwhile.
  if (start_over_pending()) {
    auto settle = settle_start_over();
    auto settled = co_await std::move(settle);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }

  // 2. The first look notes the store and any trouble even when no family
  // follows, so that the status can show them.
  {
    auto choose = choose_key_store_async();
    (void)co_await std::move(choose);
  }

  // 3. The folder: the one the start fixed, else the remembered one.
  std::optional<fs::path> folder = config_.library_folder;
  if (!folder) folder = remembered_folder();
  if (!folder) co_return Outcome{};

  // 4. A folder whose hidden folder cannot be seen (a drive not plugged
  // in) is left for the run loop's look.
  {
    std::error_code ec;
    (void)fs::symlink_status(qor_library::qordir::QorPaths{*folder}.root, ec);
    if (ec) co_return Outcome{};
  }
  const auto& clock = config_.clock;
  const auto started = clock->monotonic();

  auto opened = co_await reopen_steps(*folder, started);
  // 21. The key trouble of this outcome, none after a success.
  note_key_trouble(opened ? std::nullopt : std::optional<ApiError>(opened.error()));
  co_return opened;
}

boost::asio::awaitable<std::expected<void, ApiError>> EngineState::reopen_steps(
    std::filesystem::path folder, qor_clock::MonoTime started) {
  using Outcome = std::expected<void, ApiError>;
  const auto& clock = config_.clock;
  const auto self = shared_from_this();

  // 5, 6. The store chosen again and this computer's keys from it.
  auto load = qor_state::online::load_device(self);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(qor_state::online::key_error(*this, loaded.error()));
  const std::uint64_t device_keys_ms = clock->monotonic().millis_since(started);
  const auto keys = loaded->device.keys;
  const SharedKeyStore store = loaded->store;

  // 7-13 touch the disk and the index: on the blocking pool.
  DiskInputs inputs{folder,
                    config_.app_version,
                    clock,
                    config_.computer_name,
                    keys->device_id(),
                    seams_.library_files,
                    seams_.record_files};
  auto on_disk = [inputs = std::move(inputs)] { return open_on_disk(inputs); };
  auto ran = co_await qor_async::run_blocking(std::move(on_disk));
  if (!ran) co_return std::unexpected(ApiError::internal(ran.error().message()));
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  OnDisk& disk = **ran;
  std::optional<Library> library = std::move(disk.library);
  const std::uint8_t role = disk.role;
  const auto pending_family = disk.pending_family;
  const std::optional<RecoveryWordsMark> mark = disk.mark;
  const std::uint64_t library_open_ms = disk.library_open_ms;
  const std::uint64_t family_record_ms = disk.family_record_ms;
  const auto key_start = clock->monotonic();

  // 14. The pending recovery item, and with it the words' state.
  auto look = [store, pending_family] { return ks::load_recovery_pending(*store, pending_family); };
  auto looked = co_await qor_async::run_blocking(std::move(look));
  const bool item_held = !looked || !*looked || looked->value().has_value();
  const bool item_present = looked && *looked && looked->value().has_value();
  if (looked && *looked) looked->value().reset();
  const std::uint8_t words = reopened_words(mark, item_held);
  // "I saved it" wrote the mark and did not get to delete the item.
  if (mark == RecoveryWordsMark::saved && item_present) {
    auto remove = [store] { return ks::delete_recovery_pending(*store); };
    auto removed = co_await qor_async::run_blocking(std::move(remove));
    if (!removed || !*removed) {
      qor_applog::warn(kReopenTarget,
                       "the pending recovery key of a family whose words were saved could not be "
                       "removed; the next start tries again");
    }
  }
  const std::uint64_t key_store_ms = clock->monotonic().millis_since(key_start);

  // 15, 16. The shared record, and the watcher with its first scan.
  SharedRecord shared(std::move(disk.record));
  const auto watcher_start = clock->monotonic();
  auto watcher = qor_state::online::start_watcher(self, *library, folder);
  const std::uint64_t watcher_start_ms = clock->monotonic().millis_since(watcher_start);

  // 17. Installed under one hold of the lock.
  install_reopened(std::move(*library), std::move(watcher), words, shared);
  library.reset();

  // 18. What the roles keep in the library.
  if (auto open_now = this->library()) {
    phones_.load(
        qor_state::phones::library_home(*open_now, writer(qor_files::SafeFs::make(config_.clock))));
    if (const auto files_of = online().parts().files) {
      files_of->load_moves(moves_, *open_now);
      files_of->load_mirrors(*open_now, clock->wall_ms());
    }
  }

  // 19. The screens may be served from here on, while the node starts.
  library_opened_.send(true);
  qor_applog::info(
      kReopenTarget, "engine start: the library is ready for the screens",
      {qor_applog::num("device_keys_ms", device_keys_ms),
       qor_applog::num("library_open_ms", library_open_ms),
       qor_applog::num("family_record_ms", family_record_ms),
       qor_applog::num("key_store_ms", key_store_ms),
       qor_applog::num("watcher_start_ms", watcher_start_ms),
       qor_applog::num("library_ready_after_ms", clock->monotonic().millis_since(started))});

  // 20. The node; one that does not start is logged by its start and the
  // family stands all the same.
  auto start = qor_state::online::start_node_and_mdns(self, keys, shared, role);
  co_await std::move(start);
  co_return Outcome{};
}

void EngineState::install_reopened(Library library,
                                   std::optional<qor_library::watch::Watcher> watcher,
                                   std::uint8_t words, SharedRecord record) {
  std::optional<Library> old;
  std::optional<qor_library::watch::Watcher> old_watcher;
  {
    std::lock_guard lock(inner_mu_);
    old = std::exchange(inner_.library, std::move(library));
    old_watcher = std::exchange(inner_.watcher, std::move(watcher));
    inner_.step = Step::done;
    inner_.recovery_key = words;
    inner_.record = std::move(record);
    memo_.forget();
  }
  // Closing may wait on threads: outside the lock.
  old_watcher.reset();
  old.reset();
  // Album work begun under an earlier library is worth nothing now; the
  // folder job takes locks of its own, never inside the state's.
  album_list_->library_changes();
}

void EngineState::library_in_service() {
  if (auto open_now = library()) {
    phones_.load(
        qor_state::phones::library_home(*open_now, writer(qor_files::SafeFs::make(config_.clock))));
  }
  library_opened_.send(true);
}

boost::asio::awaitable<bool> EngineState::stop_for_quit(qor_engine::Millis limit) {
  // 1. The node and its advertiser leave the state; the library, the
  // watcher and the record stay until the process ends.
  std::shared_ptr<qor_state::online::Installed> taken;
  std::shared_ptr<qor_engine::RelayNode> relay;
  std::optional<Library> library;
  {
    std::lock_guard lock(inner_mu_);
    // A node start still under way (the run loop's reopen, a restart)
    // finds this and closes its node instead of putting it in place.
    inner_.quitting = true;
    taken = std::exchange(inner_.installed, nullptr);
    relay = std::exchange(inner_.node, nullptr);
    library = inner_.library;
  }
  relay.reset();

  // 2. and 4. The ledger is saved when it changed: before the wait, and
  // after it for what the closing connections counted.
  auto save_ledger = [&]() -> boost::asio::awaitable<void> {
    if (!library || !taken) co_return;
    auto save = [lib = *library, ledger = taken->node.ctx()->ledger] {
      qor_net::node_files::save_path_ledger_if_dirty(lib, ledger);
    };
    (void)co_await qor_async::run_blocking(std::move(save));
  };
  {
    auto first = save_ledger();
    co_await std::move(first);
  }

  // 3. Within the limit: the announcements end, then the node closes.
  auto closing = qor_state::online::close_node(taken, limit);
  auto closed = co_await qor_async::timeout(config_.clock, limit, std::move(closing));
  const bool in_time = closed.has_value() && *closed;

  {
    auto second = save_ledger();
    co_await std::move(second);
  }
  co_return in_time;
}

}  // namespace qor_state
