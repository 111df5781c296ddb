#pragma once
// The engine's one central state. The engine start builds it once, applies
// the builder steps and shares it between the run loop (through the
// engine's calls interface), every background task and every API handler.
//
// The family's live handles sit behind one mutex that is held only to
// clone a handle or to set the first-start step; the one disk write under
// it is the terms record, so that the library cannot be closed in the
// middle of it. Each feature keeps its own state behind a lock of its own.
//
// The family record is the node's shared record; the running node is put
// in place by the node's start (`install_node`, online.hpp) with its relay
// controls and path report; the camera stages and the family restore are
// the small flags of activity_flags.hpp. The move of the Photo home role is the
// engine's one `qor_roles::move::Moves`.
//
// Its parts, a header each: the key store's choice (key_store.hpp), the
// reads of the shared record (record_reads.hpp), the relay setting and
// start at sign-in (relay_setting.hpp, start_with_computer.hpp), what the
// desktop's programs are handed (system_open.hpp), the globe and the place
// name search (globe.hpp, search_names.hpp), the new-album times and the
// album watch (album_times.hpp, album_watch.hpp), a new family (create.hpp,
// family_setup.hpp), a family joined (join.hpp, join_live.hpp,
// role_options.hpp), restored (restore.hpp, restore_wait.hpp,
// restore_live.hpp) or brought online and reopened at each start
// (online.hpp), the status, its watch and the busy marker (status.hpp,
// status_watch.hpp, busy.hpp), the network check's warm-up
// (network_warmup.hpp) and the cameras attached now (camera.hpp).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/geo/geo.hpp"
#include "qor/album/rows/row.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/async/lock.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/wait.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/engine/calls/state_calls.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/library/watch/watcher.hpp"
#include "qor/media/camera_mounts/watch.hpp"
#include "qor/net/check/answer.hpp"
#include "qor/net/check/slow_cache.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/open_in_system/system_programs.hpp"
#include "qor/quic/types.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/move/moves.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/state/engine/activity_flags.hpp"
#include "qor/state/engine/album_times.hpp"
#include "qor/state/engine/camera.hpp"
#include "qor/state/engine/globe.hpp"
#include "qor/state/engine/join_live.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/memo.hpp"
#include "qor/state/engine/restore_live.hpp"
#include "qor/state/engine/restore_tries.hpp"
#include "qor/state/engine/start_over.hpp"
#include "qor/state/engine/status_types.hpp"
#include "qor/state/engine/system_open.hpp"
#include "qor/state/phones/phones.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_record::record {
class FamilyRecord;
}

namespace qor_state::online {
struct Installed;
struct OnlineSlot;
std::shared_ptr<OnlineSlot> make_online_slot();
}  // namespace qor_state::online

namespace qor_transfer::fetch {
struct SourceError;
}

namespace qor_roles::viewer {
class ViewerEngine;
}

namespace qor_state::family_fetch {
class FetchLink;
std::shared_ptr<FetchLink> make_fetch_link();
}  // namespace qor_state::family_fetch

namespace qor_state {

class AlbumList;
struct AlbumSet;
struct ForRead;

using qor_api::errors::ApiError;
using qor_engine::EngineStateConfig;
using qor_library::core::Library;
using qor_roles::move::Moves;

inline constexpr std::string_view kTermsVersion = "2026-10-12";
inline constexpr std::string_view kStartOverFile = "start-over.json";
inline constexpr std::uint64_t kPeerAnswerWaitMs = 20'000;
inline constexpr std::uint64_t kSlowLockMs = 200;

// The family record shared by the node and the handlers, under its lock.
using qor_net::shared::SharedRecord;

// First-start steps and recovery key states as the byte of `Inner`.
enum class Step : std::uint8_t { family = 0, folder = 1, recovery_key = 2, ready = 3, done = 4 };
std::string_view step_name(Step step);

// The running node's parts that the state reads, put in place by the node's
// start: its relay controls, the family record it serves and this
// computer's device.
struct NodeParts {
  std::shared_ptr<qor_engine::RelayNode> node;
  SharedRecord record;
  qor_record::ids::DeviceId device{};
  // The node's path ledger report at a wall time; none: no ledger.
  std::function<std::string(std::uint64_t)> path_report;
};

// What tests cannot cause otherwise.
struct StateSeams {
  // Given to the writer of the terms record and of start-with-computer.json.
  qor_files::SafeFs::StepHook write_step;
  // In place of the desktop's own programs.
  std::shared_ptr<const qor_open_in_system::SystemOpener> opener = nullptr;
  // Called at each progress report of a take-in, on its thread.
  std::function<void()> taking_in = nullptr;
  // In place of this computer's mount table, volume roots and disks.
  std::optional<qor_media::camera_mounts::Environment> camera_volumes = std::nullopt;
  // Called at the start of each slow network read, on its thread.
  std::function<void()> network_reading = nullptr;
  // In place of asking this computer's firewall (firewalld on the system bus).
  qor_net::check::firewall::Ask network_firewall = nullptr;
  // Given to the libraries a new family makes (every file step of theirs,
  // the recovery words mark included).
  qor_files::SafeFs::StepHook library_files = nullptr;
  // Given to the opening of a new family's record folder.
  qor_files::SafeFs::StepHook record_files = nullptr;
  // A join's reading of the file system name of a folder's volume ("fat32",
  // "ext4" …) and of its free space, in place of the system's.
  std::function<std::string(const std::filesystem::path&)> join_file_system = nullptr;
  qor_library::diskguard::SharedSpaceSource join_space = nullptr;
  // A restore's link for a phone, made from the listener's sockets, in
  // place of the one of its announced addresses (which leave out
  // loopback); none: no address.
  std::function<std::optional<std::string>(const std::vector<qor_quic::SocketAddr>&)> restore_link =
      nullptr;
  // The clock the QUIC endpoints of this engine run on, in place of the
  // engine's own (a test's hand-set clock would hold their timers still).
  qor_clock::SharedClock transport_clock = nullptr;
};

// Whether the take-in's report of `done` of `total` files goes to the screens.
bool take_in_progress_due(std::uint64_t done, std::uint64_t total);

class EngineState final : public qor_engine::EngineCalls,
                          public std::enable_shared_from_this<EngineState> {
 public:
  using TermsRecord = std::pair<std::string, std::uint64_t>;

  // Builds every member; starts no task and opens nothing.
  static std::shared_ptr<EngineState> create(EngineStateConfig config, StateSeams seams = {});
  // The engine start's maker.
  static qor_engine::MakeEngineState maker();

  const EngineStateConfig& config() const { return config_; }
  const StateSeams& seams() const { return seams_; }
  std::uint64_t run_id() const { return run_id_; }
  std::uint64_t peer_answer_wait_ms() const { return kPeerAnswerWaitMs; }

  // --- live handles
  // The running node, else 412 "no family yet: finish first start".
  std::expected<std::shared_ptr<qor_engine::RelayNode>, ApiError> running_node() const;
  // The open library, else the same 412; a wait of 200 ms or more for the
  // lock is logged.
  std::expected<Library, ApiError> library() const;
  // Puts an opened library in place (none closes ours) and raises the
  // library-opened signal.
  void set_library(std::optional<Library> library);
  std::optional<SharedRecord> record() const;
  // Puts a node's parts in place without a node of this state's own start
  // (test hosts and benchmarks; the program's start uses `install_node`);
  // none: the node stopped.
  void set_node(std::optional<NodeParts> parts);
  // This computer's device while a node runs.
  std::optional<qor_record::ids::DeviceId> device() const;
  Step step() const;
  void set_step(Step step);
  // --- first start (qor_api::routes_setup reads these)
  // The recovery key state byte; none until a family set-up sets it.
  std::optional<std::uint8_t> recovery_key_state() const;
  // Sets the byte, except that "later" (1) never replaces "lost" (3).
  void set_recovery_key_state(std::uint8_t state);
  // Under one hold of the lock: when the node runs, the step becomes done
  // and the answer is true; otherwise nothing changes.
  bool finish_first_start();
  // Wall milliseconds, capped at the largest signed 64-bit number.
  std::int64_t now_ms() const;

  // The engine's one sleep guard, for the node start to wrap its handlers'
  // observers with and the role loops to take pull holds from.
  const qor_transfer::sleep_guard::SharedGuard& sleep_guard() const { return sleep_guard_; }

  // --- a new family and its recovery words (recovery_words.cpp)
  // Under one hold of the lock: the new family's library and watcher in
  // place of any earlier ones, the words not saved, the answer memo
  // dropped and the step "recovery_key".
  void install_new_family(Library library, std::optional<qor_library::watch::Watcher> watcher);
  // Under one hold of the lock: a reopened or joined family in place of any
  // earlier handles, the step "done" and the recovery words' state.
  void install_reopened(Library library, std::optional<qor_library::watch::Watcher> watcher,
                        std::uint8_t words, SharedRecord record);
  // After a family was joined or restored here: the phones' reports read
  // from the installed library, then the screens told it may be served.
  void library_in_service();
  // {"words": [...]} of the pending item; blocking (the key store).
  std::expected<nlohmann::json, ApiError> setup_recovery_words();
  // {"recovery_key": "later"}, or "lost" when the words were lost.
  nlohmann::json setup_recovery_words_later();
  // The words were written down: the mark "saved", then the pending item
  // deleted. {"recovery_key": "saved", "saved_at_ms"}.
  boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> setup_recovery_words_saved_impl();
  // The words are lost when the library still says "pending"; blocking.
  void note_recovery_lost();

  // The registry of USB Mirror drive work, the drive readers of a root log
  // collection among it. Copies share it.
  const qor_roles::usb_runs::UsbMirrors& usb_mirrors() const { return usb_mirrors_; }
  // Whether backup drives may be made on a second internal disk: false, and
  // nothing in the engine turns it on; read atomically.
  bool second_drive_switch() const { return second_drive_switch_->load(); }
  // The drive watcher, which the engine start puts in place from the
  // backup drives' library above this one; without one the watch of the
  // run loop only waits to be cancelled.
  void set_usb_watch(std::function<boost::asio::awaitable<void>()> watch);
  const std::shared_ptr<std::atomic<bool>>& second_drive_flag() const {
    return second_drive_switch_;
  }

  // --- the recovery key (recovery_key_replace.cpp)
  // {"state"} and, after a replacement, "replaced": {"at_ms", "computer"};
  // 412 without a running node.
  std::expected<nlohmann::json, ApiError> recovery_key_get() const;
  // A new recovery key for the family from its current words in `body`:
  // {"recovery_key": "not_saved", "family_id", "replaced_at_ms"}. Every
  // failure leaves the key store, the mark and the record as they were.
  boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> recovery_key_replace(
      nlohmann::json body);

  // --- the live join (join_live.cpp)
  // Starts a join of the family of `link` into `folder` as a task of its
  // own: {"join_id", "state": "connecting"}, or 409 "a join is running"
  // while one is connecting, choosing a role or waiting for the Photo home.
  boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> setup_join_real(
      qor_crypto::qr::PairingLink link, std::string folder);
  // The live join's JSON, or 404 "no join".
  std::expected<nlohmann::json, ApiError> setup_join_status() const;
  // Asks a running join to end as "cancelled"; nothing otherwise.
  void setup_join_cancel();
  // Applies the change when a live join exists, then publishes "setup.join"
  // with its JSON; dropped otherwise.
  void join_update(JoinChange change);
  std::optional<JoinLive> join_live() const;
  // Puts a live join in place of any earlier one, or clears it; nothing is
  // started or published.
  void set_join(std::optional<JoinLive> live);
  // A role chosen on the page: 404 "no join", else `check`'s refusal of
  // the live join, else the waiting change, the role sent to the pairing
  // and "setup.join" published. Answers the live join's JSON.
  std::expected<nlohmann::json, ApiError> join_choose_role(
      std::uint8_t role,
      const std::function<std::expected<void, ApiError>(const JoinLive&)>& check);
  // A join request's text at `key`, trimmed; 422 naming the key, "required",
  // when it is missing, not text or only white space.
  static std::expected<std::string, ApiError> join_field(const nlohmann::json& body,
                                                         std::string_view key);

  // --- the live restore (restore_live.cpp)
  // Puts a new live restore in place of any earlier one, or clears it.
  void set_restore(std::optional<RestoreLive> live);
  std::optional<RestoreLive> restore_live() const;
  // Applies the change when a live restore exists, then publishes
  // "setup.restore"; dropped otherwise.
  void restore_update(RestoreChange change);
  // Its JSON, or 404 "no restore".
  std::expected<nlohmann::json, ApiError> setup_restore_status() const;
  // Wakes a wait for a phone; nothing in any other state.
  void setup_restore_cancel();
  // Whether a wait for a phone was stopped; 409 while setting up.
  std::expected<bool, ApiError> cancel_restore_wait();
  // The wait's move to "setting_up" once a copy arrived; false, and no
  // change, when a cancel came first. One step under the lock with the
  // cancel's own look: a cancel is either seen here or answered 409.
  bool restore_setting_up(qor_async::Notify& cancel);
  // Stops a wait for a phone and sees it ended (restore_wait.cpp): 409
  // while the family is set up from a copy, or when the wait does not end.
  boost::asio::awaitable<std::expected<void, ApiError>> end_restore_wait();
  // The folder check of first start, for a folder's text; run on the
  // blocking pool.
  using FolderCheck = std::function<std::expected<nlohmann::json, ApiError>(const std::string&)>;
  // The restore request (restore_request.cpp): {"removal_reason", "folder",
  // "family_code", "recovery_words"}. From a folder that holds the family,
  // the restore's answer; else the live restore of a new wait for a phone.
  boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> setup_restore(nlohmann::json body,
                                                                                FolderCheck check);

  // --- wrong recovery words (restore_tries.cpp)
  // Counts a try of typed words at wall `now_ms`, or 429 "busy".
  std::expected<void, ApiError> restore_try(std::uint64_t now_ms);
  // The words of the try at `at_ms` were right, or the refusal was not
  // about them: it does not count.
  void restore_not_counted(std::uint64_t at_ms);

  // --- status, its watch and the busy marker (status.cpp, status_watch.cpp,
  // busy.cpp; the types are in status.hpp and busy.hpp)
  const qor_state::phones::Phones& phones() const { return phones_; }
  Moves& moves() { return moves_; }
  const std::shared_ptr<qor_api::events::EventBus>& events() const { return config_.events; }
  // Set while missing files are being restored.
  std::atomic<bool>& restoring_missing() { return *restoring_; }
  ActivityFlags& activity_flags() { return activity_flags_; }
  // The phones of the family with their numbers, the photos here and
  // whether the index is being rebuilt. Blocking (reads the index).
  PhoneNumbers phone_numbers() const;
  // The summary every screen shows. Blocking; never fails.
  nlohmann::json status() const;
  // Computes the status; when it differs from `last`, replaces `last`,
  // raises the bus's status version and publishes "status.changed".
  bool publish_status_if_changed(nlohmann::json& last) const;
  // Called after each status computation, so that a test can tell when the
  // status watch's blocking work has run. Set before any watch starts.
  void on_status_computed(std::function<void()> f) { status_computed_ = std::move(f); }
  // The folder of busy.json, if any.
  std::optional<std::filesystem::path> busy_dir() const;
  std::optional<BusyReason> busy_reason(const qor_api::jobs::JobStore& jobs) const;

  // --- diagnostics (diagnostics.cpp); each blocks
  // The family record's health and the library's two counters; 412 without
  // a node.
  std::expected<nlohmann::json, ApiError> diagnostics() const;
  // Lets the own log go on without its lost entries; `body` must hold
  // "confirm": true. 409 "own_log_ok" when it was not waiting.
  std::expected<nlohmann::json, ApiError> own_log_continue(const nlohmann::json& body);
  // {"text": the report a person reads and copies}; never fails.
  nlohmann::json diagnostics_report() const;

  // --- the network check (network.cpp)
  // What the running node listens on and announces; none without a node.
  std::optional<qor_net::check::Listening> listening_now() const;
  // Whether the mDNS advertiser is registered now; false without one.
  bool mdns_registered_now() const;
  // The slow read: a network answer made now. Blocking.
  nlohmann::json network_diagnostics_read() const;
  // The page's answer through the cache (with `force`, read now); the
  // listening state, the mDNS flag and `checked_ms` are always of this
  // call. Blocking.
  nlohmann::json network_diagnostics(bool force);
  // Fills the cache for the current port when it holds nothing for it.
  // Blocking.
  void warm_network_diagnostics();
  const std::shared_ptr<qor_net::check::SlowCache>& network_cache() const;

  // --- answer memo
  std::optional<nlohmann::json> recall_answer(std::string_view key, std::int64_t max_age_ms) const;
  void remember_answer(std::string_view key, nlohmann::json answer, std::uint64_t generation);
  std::uint64_t memo_generation() const { return memo_.generation(); }
  void forget_light_answers();

  // --- change notices and small reads
  void announce_photos_changed(std::uint64_t added, std::uint64_t gone);
  static bool status_may_change(const nlohmann::json& event);
  // The same for an event of the bus, read in place.
  static bool status_may_change(std::string_view type, const nlohmann::json& data);
  bool refresh_folders();
  bool start_over_pending() const;

  // --- start over (start_over_run.cpp; the pieces in start_over.hpp)
  // Leaves the family (or the key trouble) for first start: body
  // {"confirm_family_name"}; {"state": "first_run", "main_folder",
  // "family_told", "told_computer"}. The photo folder is never touched.
  boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> setup_start_over(
      nlohmann::json body);
  // Finishes a start over an earlier run (or a failed removal) left
  // behind; nothing when there is no mark.
  boost::asio::awaitable<std::expected<void, ApiError>> settle_start_over();
  // Set while a start over request runs.
  const std::shared_ptr<std::atomic<bool>>& start_over_running() const {
    return start_over_running_;
  }
  // Held for the whole removal of the own state.
  const std::shared_ptr<std::mutex>& own_state_lock() const { return own_state_lock_; }

  // --- terms and the remembered folder
  // None: newer terms are recorded already and nothing was written.
  std::expected<std::optional<nlohmann::json>, ApiError> accept_terms(const nlohmann::json& body);
  std::optional<TermsRecord> terms_record() const;
  void remember_folder(const Library& library) const;
  std::optional<std::filesystem::path> remembered_folder() const;

  // --- engine information, updates and this computer's settings
  nlohmann::json engine_info();
  // How full the photo folder's disk is; 412 without a library. Blocking.
  std::expected<nlohmann::json, ApiError> storage() const;
  static nlohmann::json update_state();
  static nlohmann::json update_setting();
  static std::expected<void, ApiError> put_update_setting(const nlohmann::json& body);
  static std::expected<void, ApiError> install_update();
  nlohmann::json settings();
  // Blocking: runs the shell's function and writes a file.
  std::expected<nlohmann::json, ApiError> patch_settings(const nlohmann::json& body);
  bool start_with_computer_now();

  std::optional<std::uint32_t> build_number() const;
  std::uint8_t packaging() const;
  bool uses_system_key_store() const;

  // --- key store choice (key_choice.cpp, key_errors.cpp)
  KeyInputs key_inputs() const;
  // Blocks the calling thread.
  KeyStoreChoice choose_key_store();
  // On the blocking pool; on the calling task when the pool task fails.
  boost::asio::awaitable<KeyStoreChoice> choose_key_store_async();
  // The kept store, else the store of a new choice (ready or waiting).
  boost::asio::awaitable<SharedKeyStore> key_store_kept();
  void note_choice(const KeyStoreChoice& choice);
  // "file", "secret_service" or "keychain".
  std::string_view key_store_name() const;
  std::optional<KeyChoiceNote> key_choice_note() const;
  SharedKeyStore kept_key_store() const;
  // None clears the trouble word.
  void note_key_trouble(const std::optional<ApiError>& error);
  // The word itself, where the caller chose it; none clears it.
  void note_key_trouble_word(std::optional<std::string_view> word);
  std::optional<std::string_view> key_trouble() const;
  void forget_key_choice();
  KeyRemover key_remover() const;
  // The builder step behind `with_product_system_key_store`.
  void with_system_key_store(SharedSystemKeyStore store);
  // --- end of key store choice

  // --- files and folders shown in the desktop's programs (system_open.cpp);
  // blocking: each may wait seconds for a program.
  std::expected<PhotoFile, Refused> photo_file(const qor_record::ids::Hash32& hash) const;
  std::expected<qor_open_in_system::Started, Refused> launch(
      qor_open_in_system::OpenAction action, const std::filesystem::path& path) const;
  std::expected<void, ApiError> reveal_photo(const qor_record::ids::Hash32& hash);
  std::expected<void, ApiError> open_photo_in_player(const qor_record::ids::Hash32& hash);
  std::expected<void, ApiError> reveal_unknown_file(std::int64_t id);
  std::expected<void, ApiError> open_folder(const FolderTarget& target);

  // --- files not from a phone (not_from_a_phone.cpp); blocking.
  std::expected<nlohmann::json, ApiError> files_not_from_a_phone(std::uint64_t cursor,
                                                                 std::uint64_t limit);
  std::expected<nlohmann::json, ApiError> take_in_files_not_from_a_phone();
  // Tells the screens of previews finished since `last`, once a second,
  // until the queue is done or the library closed.
  static void announce_previews(const qor_library::core::WeakLibrary& weak,
                                const std::shared_ptr<qor_api::events::EventBus>& bus,
                                const qor_clock::SharedClock& clock, std::uint64_t last);
  // New photos are here: the album watch looks again (album_watch.cpp).
  void photos_arrived();
  // One turn of the album watch: the albums made again when an input
  // changed, a failure logged, a Viewer's kept albums following moved
  // ones; whether the album logic ran. Blocking.
  bool album_turn();
  // The Viewer's kept albums and its loop, as the album watch reaches
  // them; nothing follows until they are set.
  // `rounds` gives what the Viewer's rounds ask of the engine state; it
  // holds the state weakly, so that a round never keeps it alive.
  struct ViewerFollow {
    std::function<std::expected<bool, ApiError>(const AlbumSet&)> follow_moved;
    std::function<void()> wake_loop;
    std::function<std::shared_ptr<qor_roles::viewer::ViewerEngine>()> rounds;
  };
  void set_viewer_follow(ViewerFollow follow);
  // `ViewerFollow::rounds` now; none before it is set.
  std::shared_ptr<qor_roles::viewer::ViewerEngine> viewer_rounds() const;

  // --- the album list and its cache (albums.cpp; the types are in
  // qor/state/albums/album_list.hpp). Each blocks.
  AlbumList& album_list() const { return *album_list_; }
  std::expected<std::shared_ptr<const AlbumSet>, ApiError> albums_of(bool for_reading);
  std::expected<ForRead, ApiError> albums_for_read();
  std::expected<void, ApiError> albums_editable() const;
  std::vector<std::string> album_folders_failed() const;

  // --- new albums (album_times.cpp; album_times.hpp)
  // Takes a set the album list just computed into the times of its
  // library; called only by the list, under its computation lock.
  void note_album_times(const Library& library, std::uint64_t generation,
                        const std::shared_ptr<const AlbumSet>& made,
                        const std::shared_ptr<const AlbumSet>& replaced);
  // The album object with "is_new".
  nlohmann::json album_item(const AlbumSet& set, const ::qor_album::rows::AlbumRow& row) const;
  // A copy of the times and the clock's time, taken together.
  qor_album::new_marks::TimesNow album_times() const;
  // The album was opened here: saved when it was not yet. Blocking.
  void album_opened(std::string_view id);

  // --- the album service for phones (family_fetch.cpp)
  const std::shared_ptr<family_fetch::FetchLink>& fetch_link() const { return fetch_link_; }
  // Lets the phones' album service reach this state (a weak handle).
  void link_fetch();
  // Grows whenever anything a phone shows may have changed. Blocking.
  std::expected<std::uint64_t, ApiError> catalogue_version();
  // The album set to show phones: kept while the catalogue version stays;
  // busy while a Viewer's photos arrive. Blocking.
  std::expected<std::shared_ptr<const AlbumSet>, qor_transfer::fetch::SourceError>
  albums_for_phones();

  // --- place names (search_names.cpp)
  // The offline geocoder, loaded once on first use; its loading error
  // each time after a failed load.
  std::expected<std::shared_ptr<const qor_album::geo::Geo>, std::string> geocoder() const;
  // Blocking. The photos whose spot has a place name holding the text.
  std::expected<std::vector<qor_record::ids::Hash32>, ApiError> photos_in_place_named(
      std::string_view typed) const;

  // Blocking. The photos of every album whose name holds the text, once
  // each.
  std::expected<std::vector<qor_record::ids::Hash32>, ApiError> photos_in_albums_named(
      std::string_view typed);

  // The photos of a place of the family-wide globe; none for an unknown id.
  std::expected<std::vector<qor_record::ids::Hash32>, ApiError> photos_in_place_id(
      std::string_view id);

  // --- the globe (globe.cpp); blocking.
  // The answer for a person text, or the whole family's.
  std::expected<globe::Answer, ApiError> globe(std::optional<std::string_view> person);
  std::expected<std::optional<globe::Answer>, ApiError> globe_current(
      const std::optional<qor_record::ids::PersonId>& person) const;
  std::expected<globe::Answer, ApiError> globe_make(
      const std::optional<qor_record::ids::PersonId>& person);
  std::optional<qor_library::index::RowsStamp> globe_stamp() const;
  // Builds the family-wide answer when none is current.
  bool globe_prebuild();
  // --- cameras and cards (camera.cpp, camera_look.cpp, camera_names.cpp).
  // Each takes the camera lock only to read or change the list and
  // publishes "camera.changed" after releasing it.
  void camera_attach(camera::SharedStorage storage);
  void camera_detach(std::string_view connection);
  void camera_drop(std::string_view id);
  // Applies the change to the record of this id and generation; nothing,
  // and no event, when none matches.
  void camera_set(std::string_view id, std::uint64_t generation, camera::Change change);
  std::expected<void, ApiError> camera_dismiss(std::string_view id);
  void camera_changed(std::string_view id);
  void camera_prompt();
  // `f(camera::Hub&)` under the camera lock; publishes nothing.
  template <class F>
  auto with_cameras(F&& f) {
    std::lock_guard lock(camera_mu_);
    return std::forward<F>(f)(camera_hub_);
  }
  // The first look at a new record (blocking: waits for the library, reads
  // the card); run by the record's "camera-look" thread.
  void camera_look(std::string id, std::uint64_t generation, camera::SharedStorage storage,
                   camera::Flag stop);
  // The same on the look's thread, which holds the state only while it
  // asks for the library and after it came.
  static void run_camera_look(const std::weak_ptr<EngineState>& weak,
                              const qor_clock::ClockWait& wake, std::string id,
                              std::uint64_t generation, camera::SharedStorage storage,
                              camera::Flag stop);
  std::optional<camera::KnownSource> camera_known(
      const qor_media::camera::Identity& identity,
      const std::optional<qor_record::ids::SourceId>& remembered) const;
  qor_media::camera::Identity learnable_names(const qor_record::ids::SourceId& source,
                                              const qor_media::camera::Identity& identity) const;
  void share_camera_names(const qor_record::ids::SourceId& source,
                          const qor_media::camera::Identity& identity) const;
  std::optional<std::string> person_name(const qor_record::ids::PersonId& person) const;
  std::optional<qor_record::ids::PersonId> shared_person() const;
  // The running node's family record and signing keys: set by the node's
  // start, cleared at its stop; none while no node runs.
  std::optional<camera::NodeFamily> node_family() const;
  void set_node_family(std::optional<camera::NodeFamily> family);
  // Waits of the camera threads; woken whenever a stop flag is set.
  const qor_clock::ClockWait& camera_wake() const { return camera_wake_; }
  // The running volume watch, if any.
  std::shared_ptr<qor_media::camera_mounts::Watch> camera_watch() const;
  // Blocks until every camera thread started so far has ended.
  void join_camera_threads();
  // --- camera import, camera list and camera folders (camera_import.cpp,
  // camera_run.cpp, camera_list.cpp, camera_folders.cpp); each blocks.
  // The answer to "whose camera is this?": {"started": bool}.
  std::expected<nlohmann::json, ApiError> camera_import(std::string_view id,
                                                        const nlohmann::json& body);
  // Whether a record is `Starting` or `Running` (the busy marker asks).
  bool camera_importing() const;
  std::expected<void, ApiError> camera_stop(std::string_view id);
  // `NoSpace` when the library's disk has less room than the planned bytes.
  static std::optional<camera::stage::NoSpace> camera_room(const Library& library,
                                                           std::uint64_t items,
                                                           std::uint64_t bytes);
  // The import itself, on the record's "camera-import" thread.
  void camera_run(const std::string& id, std::uint64_t generation,
                  const camera::SharedStorage& storage,
                  const std::shared_ptr<const std::vector<qor_media::camera::CardItem>>& items,
                  const std::vector<std::size_t>& fresh,
                  const qor_media::camera::CameraTarget& target, bool use_seen,
                  const camera::Flag& stop);
  std::optional<std::pair<std::string, std::string>> camera_album(
      std::span<const qor_record::ids::Hash32> hashes);
  // GET /api/v1/cameras; never fails.
  nlohmann::json cameras_json() const;
  // GET /api/v1/cameras/known.
  std::expected<nlohmann::json, ApiError> known_cameras_json() const;
  std::expected<void, ApiError> camera_open_folder(std::string_view id);
  // The folder that shows a camera's photos: its person's folder for it,
  // the library's when several people's folders hold them.
  std::expected<FolderTarget, ApiError> camera_folder_target(
      const qor_record::ids::SourceId& camera) const;
  // "person folder/camera folder" of each camera, in the order given.
  std::expected<std::vector<std::string>, ApiError> camera_folder_prefixes(
      std::span<const qor_record::ids::SourceId> sources) const;

  // --- the peer node's live handles (online_slot.cpp)
  // Puts a started node and its advertiser in place of any earlier ones,
  // which are released after the lock; notes the start time and the family
  // the node serves, then raises the node generation. Once the stop at quit
  // has begun nothing is put in place: the node is handed back for the
  // caller to close, as a node started after the stop would otherwise serve
  // until the process ends.
  [[nodiscard]] std::shared_ptr<qor_state::online::Installed> install_node(
      std::shared_ptr<qor_state::online::Installed> installed);
  // Takes the node and its advertiser out, leaving none.
  std::shared_ptr<qor_state::online::Installed> take_node();
  // Whether the stop at quit has begun.
  bool quitting() const;
  std::shared_ptr<qor_state::online::Installed> installed_node() const;
  std::optional<std::int64_t> node_started_ms() const;
  // Raised by one at each node put in place.
  qor_async::watch::Receiver<std::uint64_t> node_generation() const;
  // The node start's parts and the record watch's end.
  qor_state::online::OnlineSlot& online() const { return *online_; }

  // True while a restore of missing files is planned or running.
  const std::shared_ptr<std::atomic<bool>>& missing_restore_flag() const { return restoring_; }

  // --- the engine's calls
  void set_build_number(std::optional<std::uint32_t> build) override;
  void set_packaging(std::uint8_t code) override;
  void with_product_system_key_store() override;
  void set_camera_prompt(std::function<void()> prompt) override;
  void set_start_with_computer_apply(std::function<void(bool)> apply) override;
  boost::asio::awaitable<std::expected<void, ApiError>> reopen_if_configured() override;
  qor_async::watch::Receiver<bool> library_opened_signal() override;
  std::optional<std::filesystem::path> missing_main_folder() override;
  std::optional<std::string> key_store_waiting() override;
  std::shared_ptr<qor_engine::RelayNode> node() override;
  void start_camera_watch() override;
  boost::asio::awaitable<void> watch_albums(qor_engine::Millis first,
                                            qor_engine::Millis second) override;
  boost::asio::awaitable<void> watch_globe(qor_engine::Millis period) override;
  boost::asio::awaitable<void> watch_network_warmup() override;
  boost::asio::awaitable<void> watch_status(qor_engine::Millis first,
                                            qor_engine::Millis second) override;
  boost::asio::awaitable<void> watch_usb_mirrors() override;
  boost::asio::awaitable<void> watch_busy(std::shared_ptr<qor_api::jobs::JobStore> jobs) override;
  void write_busy_idle() override;
  qor_async::watch::Receiver<std::uint64_t> node_installs() override { return node_generation(); }
  std::string relay_url() override;
  void set_relay_block(std::optional<std::string_view> code) override;
  std::uint64_t relay_retry_ms() override;
  void set_relay_retry_ms(std::uint64_t wall_ms) override;
  boost::asio::awaitable<bool> stop_for_quit(qor_engine::Millis limit) override;
  std::shared_ptr<EngineState> api_state() override { return shared_from_this(); }

  EngineState(EngineStateConfig config, StateSeams seams);
  ~EngineState() override;

 private:
  struct Inner {
    std::optional<std::int64_t> node_started_ms;
    std::optional<SharedRecord> record;
    std::optional<Library> library;
    std::shared_ptr<qor_engine::RelayNode> node;
    Step step = Step::family;
    std::optional<std::uint8_t> recovery_key;
    std::optional<qor_record::ids::DeviceId> device;
    std::function<std::string(std::uint64_t)> path_report;
    std::optional<camera::NodeFamily> node_family;
    std::shared_ptr<qor_state::online::Installed> installed;
    std::optional<qor_library::watch::Watcher> watcher;
    std::optional<RestoreLive> restore;
    std::optional<JoinLive> join;
    // Set by the stop at quit, never cleared.
    bool quitting = false;
  };

  qor_files::SafeFs writer(qor_files::SafeFs base) const;
  qor_net::check::SlowCache::Read network_read() const;
  void camera_look_after_wait(bool waited, std::string id, std::uint64_t generation,
                              camera::SharedStorage storage, camera::Flag stop);
  std::expected<nlohmann::json, ApiError> camera_import_claimed(const camera::Claim& claim,
                                                                const std::string& id,
                                                                const Library& library);
  std::optional<qor_library::qordir::AppConfig> read_config_quiet() const;
  boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> start_over_steps(
      nlohmann::json body);
  // The reopen from the keys on (reopen.cpp): `folder` holds a hidden
  // folder; `started` is when the reopen found it.
  boost::asio::awaitable<std::expected<void, ApiError>> reopen_steps(std::filesystem::path folder,
                                                                     qor_clock::MonoTime started);
  // On the blocking pool under `own_state_lock`.
  boost::asio::awaitable<std::expected<start_over::Removed, ApiError>> remove_own_state_async();
  // The move, the registry of computers pulling from here, the Viewer's
  // state and the carry pulls, back to none.
  void clear_role_states();

  EngineStateConfig config_;
  StateSeams seams_;

  mutable std::mutex inner_mu_;
  // Taken before `inner_mu_` is released and held while "setup.join" is
  // published, so that the join's events leave in the order of its changes
  // (the page's choice and the pairing's offer come from different tasks).
  std::mutex join_publish_mu_;
  Inner inner_;
  // "setup.restore" with the restore's `data`, and its word for the busy
  // marker; after `inner_mu_` is released.
  void publish_restore(nlohmann::json data, std::string word);

  qor_async::watch::Sender<bool> library_opened_;
  AnswerMemo memo_;
  std::uint64_t run_id_ = 0;
  qor_transfer::sleep_guard::SharedGuard sleep_guard_;
  std::shared_ptr<const qor_open_in_system::SystemOpener> opener_;
  std::atomic<bool> taking_in_{false};
  mutable std::mutex globes_mu_;
  std::vector<globe::Kept> globes_;  // oldest first
  std::mutex globe_making_;
  mutable std::once_flag geo_once_;
  mutable std::shared_ptr<const qor_album::geo::Geo> geo_;
  mutable std::string geo_error_;
  std::shared_ptr<std::atomic<bool>> restoring_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> start_over_running_ =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> own_state_lock_ = std::make_shared<std::mutex>();
  KeySlots keys_;  // key store choice
  WrongTries wrong_tries_;
  // One recovery key replacement at a time, held across its awaits.
  qor_async::Mutex replace_mu_;
  qor_roles::usb_runs::UsbMirrors usb_mirrors_;
  std::shared_ptr<std::atomic<bool>> second_drive_switch_ = std::make_shared<std::atomic<bool>>();
  qor_state::phones::Phones phones_;
  Moves moves_;
  ActivityFlags activity_flags_;
  std::function<void()> status_computed_;
  std::shared_ptr<qor_state::online::OnlineSlot> online_ = qor_state::online::make_online_slot();
  std::shared_ptr<AlbumList> album_list_;
  // The album-times lock, inside the album list's computation lock.
  mutable std::mutex album_times_mu_;
  AlbumTimesKept album_times_;
  mutable std::mutex viewer_follow_mu_;
  ViewerFollow viewer_follow_;
  std::shared_ptr<qor_net::check::SlowCache> network_cache_;
  std::shared_ptr<family_fetch::FetchLink> fetch_link_ = family_fetch::make_fetch_link();

  // The camera lock, before the node's and the family record's locks.
  mutable std::mutex camera_mu_;
  camera::Hub camera_hub_;
  qor_clock::ClockWait camera_wake_;
  std::shared_ptr<camera::Threads> camera_threads_;
  std::shared_ptr<qor_media::camera_mounts::Sink> camera_sink_;
  std::shared_ptr<qor_media::camera_mounts::Watch> camera_watch_;

  mutable std::mutex small_mu_;
  std::optional<std::uint32_t> build_number_;
  std::uint8_t packaging_ = 0;
  std::string relay_url_;
  std::optional<std::string> relay_block_;
  std::uint64_t relay_retry_ms_ = 0;

  // start at sign-in: the shell's function, the change lock held from the
  // first application to the last write, and the value as applied now.
  std::mutex swc_apply_mu_;
  std::function<void(bool)> swc_apply_;
  std::mutex usb_watch_mu_;
  std::function<boost::asio::awaitable<void>()> usb_watch_;
  std::mutex swc_change_mu_;
  std::mutex swc_slot_mu_;
  std::optional<bool> swc_slot_;
};

}  // namespace qor_state
