// Start over: this computer leaves its family (or a key store it cannot
// use) for first start, telling the family when it can, and an unfinished
// start over is finished later, never undone. The photo folder is never
// touched: the library is only let go of.
#include <chrono>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/roles/carry/carriers.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/own_carriers.hpp"
#include "qor/state/engine/own_mirrors.hpp"
#include "qor/state/engine/own_viewer.hpp"
#include "qor/state/engine/start_over.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state {

namespace {

namespace so = start_over;
namespace sys = qor_keystore::system;
using qor_net::shared::SharedRecord;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;

constexpr std::string_view kStartOverTarget = "qor_api::state";
constexpr std::string_view kStartOverWords = "start over";
constexpr auto kNodeStopLimit = std::chrono::seconds(10);
constexpr std::uint64_t kLibraryWaitMs = 10'000;
constexpr auto kLibraryStep = std::chrono::milliseconds(50);
constexpr std::uint64_t kHomeRoleCode = 1;

// Clears the start-over flag however the request ends.
class StartOverFlag {
 public:
  explicit StartOverFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  StartOverFlag(const StartOverFlag&) = delete;
  StartOverFlag& operator=(const StartOverFlag&) = delete;
  ~StartOverFlag() { flag_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A Viewer that still carries photos no Photo home holds would lose them.
std::optional<ApiError> refuse_while_carrying(const Library& library) {
  const auto carried = library.carried();
  if (carried.empty()) return std::nullopt;
  std::uint64_t bytes = 0;
  for (const auto& photo : carried) bytes += photo.size;
  return ApiError::conflict("this computer still carries photos that no Photo home has stored")
      .with_details({{"reason", "carried_photos_waiting"},
                     {"count", static_cast<std::uint64_t>(carried.size())},
                     {"bytes", bytes}});
}

// The trouble word of a failed key read, by the key store's own sentences.
std::optional<std::string_view> trouble_of_read(std::string_view text, bool folder_remembered) {
  auto problem = sys::problem_of(text);
  if (!problem) return std::nullopt;
  switch (*problem) {
    case sys::KeyProblem::Lost:
      return folder_remembered ? sys::problem_name(*problem) : std::string_view("lost_new");
    case sys::KeyProblem::Conflict:
    case sys::KeyProblem::Denied:
    case sys::KeyProblem::Marker: return sys::problem_name(*problem);
    default: return std::nullopt;
  }
}

std::vector<DeviceId> other_photo_homes(const SharedRecord& record, const DeviceId& me) {
  return record.read([&](const FamilyRecord& r) {
    std::vector<DeviceId> homes;
    for (const auto& d : r.state().devices()) {
      if (d.id != me && d.member && d.role_code == std::optional<std::uint64_t>(kHomeRoleCode)) {
        homes.push_back(d.id);
      }
    }
    return homes;
  });
}

bool may_leave(const SharedRecord& record) {
  return record.read([](const FamilyRecord& r) { return r.may_leave(); });
}

struct Tell {
  std::string_view word = so::kNotSent;
  std::optional<std::string> told_computer;
};

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> EngineState::setup_start_over(
    nlohmann::json body) {
  // 1, 2: a local window and the body's confirmation.
  if (config_.headless || config_.library_folder || !config_.app_data) {
    co_return std::unexpected(ApiError::not_available_headless());
  }
  if (!body.is_object() || !body.contains("confirm_family_name") ||
      !body["confirm_family_name"].is_string()) {
    co_return std::unexpected(ApiError::bad_field("confirm_family_name", "required"));
  }
  // 3: one start over at a time.
  if (start_over_running_->exchange(true)) {
    co_return std::unexpected(ApiError::conflict("a start over is already running")
                                  .with_details({{"reason", "running"}}));
  }
  const StartOverFlag clear(start_over_running_);
  auto self = shared_from_this();
  auto steps = self->start_over_steps(std::move(body));
  auto answer = co_await std::move(steps);
  co_return answer;
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> EngineState::start_over_steps(
    nlohmann::json body) {
  const std::string typed = body["confirm_family_name"].get<std::string>();
  const std::filesystem::path app_data = *config_.app_data;
  const auto clock = config_.clock;

  // 4: the live family is the library while the node runs.
  std::optional<Library> live;
  std::shared_ptr<qor_state::online::Installed> installed;
  {
    std::lock_guard lock(inner_mu_);
    if (inner_.installed && inner_.library) {
      live = inner_.library;
      installed = inner_.installed;
    }
  }

  // 5: what to match, or the key-trouble road.
  std::string main_folder;
  std::string to_match;
  if (live) {
    main_folder = qor_text::to_valid_utf8(live->folder().string());
    to_match = live->family_info().family_name;
  } else {
    auto choose = choose_key_store_async();
    KeyStoreChoice choice = co_await std::move(choose);
    const auto remembered = remembered_folder();
    std::optional<std::string_view> trouble;
    if (choice.problem && (*choice.problem == sys::KeyProblem::Conflict ||
                           *choice.problem == sys::KeyProblem::Marker ||
                           *choice.problem == sys::KeyProblem::Denied)) {
      trouble = sys::problem_name(*choice.problem);
    } else if (choice.store) {
      auto read = [store = choice.store] {
        auto loaded = store->load(qor_keystore::KeyItem::DeviceRoot);
        return loaded ? std::string() : loaded.error().text();
      };
      auto failed = co_await qor_async::run_blocking(std::move(read));
      if (failed && !failed->empty()) trouble = trouble_of_read(*failed, remembered.has_value());
    }
    keys_.trouble.exchange(trouble);
    if (!trouble) {
      co_return std::unexpected(
          ApiError::precondition_failed("this computer has no family to start over from"));
    }
    main_folder = remembered ? qor_text::to_valid_utf8(remembered->string()) : std::string();
    to_match = kStartOverWords;
  }

  // 6, 7: the confirmation and a running move.
  if (!so::same_name(typed, to_match)) {
    co_return std::unexpected(ApiError::validation_failed("confirm_family_name")
                                  .with_details({{"reason", "name_does_not_match"}}));
  }
  std::optional<qor_net::node::Node> node;
  if (installed) node = installed->node;
  // A computer the family removed can copy nothing more from another
  // Photo home: its pulls wait for good, and only its own move holds it.
  const bool removed_here = node && node->ctx()->record.read([&](const FamilyRecord& r) {
    return r.state().removal(node->ctx()->device).has_value();
  });
  if (moves_.in_flight(!removed_here)) {
    co_return std::unexpected(ApiError::conflict("\"Move to a new computer\" is not over yet")
                                  .with_details({{"reason", "move_running"}}));
  }

  // 8, 9: whether the family still needs telling, and carried photos.
  bool needs_telling = false;
  if (live && node && !moves_.moved_away()) {
    const auto me = node->ctx()->device;
    // A computer that may not leave by itself (the Photo home) never tells
    // the family, so it has nothing to carry over either.
    needs_telling = node->ctx()->record.read(
        [&](const FamilyRecord& r) { return !r.state().removal(me).has_value() && r.may_leave(); });
  }
  if (needs_telling) {
    // The carry folder is scanned on disk: on the blocking pool.
    auto check = [library = *live] { return refuse_while_carrying(library); };
    auto refused = co_await qor_async::run_blocking(std::move(check));
    if (!refused) co_return std::unexpected(ApiError::internal(refused.error().message()));
    if (*refused) co_return std::unexpected(std::move(**refused));
  }

  // 10-13: tell_prepare.
  Tell tell;
  bool deliver = false;
  const auto wait = std::chrono::milliseconds(peer_answer_wait_ms());
  std::optional<so::IntakeClosed> intake;
  if (needs_telling) {
    const auto& record = node->ctx()->record;
    if (may_leave(record)) {
      auto homes = other_photo_homes(record, node->ctx()->device);
      auto ask = so::first_home_to_answer(so::sync_with(*node), std::move(homes), clock, wait);
      auto first = co_await std::move(ask);
      if (!first) {
        tell.word = so::kNotReached;
      } else {
        deliver = may_leave(record);
      }
    }
    // 14, 15: the carry intake closed, and carried photos once more.
    auto close = so::IntakeClosed::close(*live);
    auto closed = co_await std::move(close);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    intake.emplace(std::move(*closed));
    if (auto refused = refuse_while_carrying(*live)) co_return std::unexpected(std::move(*refused));
  }

  // 16, 17: the mark; from here on the start over is finished, not undone.
  if (auto marked =
          so::write_mark(writer(qor_files::SafeFs::make(clock)), app_data, clock->wall_ms());
      !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  if (intake) intake->keep();

  // 18-20: tell_deliver.
  if (deliver) {
    const auto& ctx = node->ctx();
    auto left = ctx->record.append_leave(*ctx->keys, *clock);
    if (!left) {
      qor_applog::warn(kStartOverTarget,
                       "start over: the computer's own removal could not be written; the family "
                       "is not told",
                       {qor_applog::text("error", left.error().message())});
      tell.word = so::kNotSent;
    } else {
      auto homes = other_photo_homes(ctx->record, ctx->device);
      auto ask = so::first_home_to_answer(so::sync_with(*node), std::move(homes), clock, wait);
      auto first = co_await std::move(ask);
      if (!first) {
        tell.word = so::kNotReached;
      } else {
        const auto me = ctx->device;
        const bool taken = ctx->record.read(
            [&](const FamilyRecord& r) { return r.is_applied(*left) && !r.state().is_member(me); });
        if (!taken) {
          qor_applog::warn(kStartOverTarget,
                           "start over: the family did not take the computer's own removal");
          tell.word = so::kNotSent;
        } else {
          tell.word = so::kTold;
          tell.told_computer = ctx->record.read([&](const FamilyRecord& r) {
            const auto* slot = r.state().slot(qor_record::state::keys::device(*first, "name"));
            const auto* text = slot ? slot->value.as_text() : nullptr;
            return text ? *text : std::string();
          });
        }
      }
    }
  }

  // 21-29: take_family_apart.
  so::Dropped dropped;
  if (live) {
    phones_.clear();
    std::optional<qor_library::watch::Watcher> watcher;
    std::shared_ptr<qor_state::online::Installed> taken;
    {
      std::lock_guard lock(inner_mu_);
      inner_.library.reset();
      inner_.recovery_key.reset();
      inner_.record.reset();
      inner_.step = Step::family;
      // A join or restore that brought the family here ends with it: the
      // next first start shows none of them.
      inner_.join.reset();
      inner_.restore.reset();
      watcher = std::exchange(inner_.watcher, std::nullopt);
    }
    taken = take_node();
    activity_flags_.set_restore_word(std::nullopt);
    forget_light_answers();
    // What was kept of the family's albums and globe goes with it.
    album_list_->forget_family();
    {
      std::lock_guard lock(globes_mu_);
      globes_.clear();
    }
    {
      std::lock_guard lock(album_times_mu_);
      album_times_ = AlbumTimesKept{};
    }
    clear_role_states();
    dropped.families = 1;
    installed.reset();
    node.reset();
    if (taken) {
      if (taken->mdns) {
        dropped.announcements = 1;
        auto drop = [mdns = std::exchange(taken->mdns, std::nullopt)]() mutable { mdns.reset(); };
        (void)co_await qor_async::run_blocking(std::move(drop));
      }
      dropped.network_nodes = 1;
      auto stop = taken->node.shutdown_within(kNodeStopLimit);
      (void)co_await std::move(stop);
      taken.reset();
    }
    if (watcher) {
      dropped.file_watchers = 1;
      auto stop = [w = std::move(watcher)]() mutable { w->stop(); };
      (void)co_await qor_async::run_blocking(std::move(stop));
    }
    auto weak = live->downgrade();
    live.reset();
    std::uint64_t waited = 0;
    while (!weak.is_closed() && waited < kLibraryWaitMs) {
      co_await qor_async::sleep(clock, kLibraryStep);
      waited += static_cast<std::uint64_t>(kLibraryStep.count());
    }
    if (!weak.is_closed()) {
      qor_applog::warn(kStartOverTarget,
                       "start over: the photo folder is still open after 10 seconds");
    }
    // Again: a session of the stopped node may have noted a computer on
    // its way out.
    phones_.clear();
    clear_role_states();
  }

  // 30-33: the own state, under the removal lock.
  auto removed = co_await remove_own_state_async();
  forget_key_choice();
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  keys_.trouble.exchange(std::nullopt);
  so::log_finished(dropped.families ? "family" : "key_trouble", dropped, *removed, tell.word);
  nlohmann::json answer{{"state", "first_run"},
                        {"main_folder", main_folder},
                        {"family_told", tell.word},
                        {"told_computer", nullptr}};
  if (tell.word == so::kTold) answer["told_computer"] = tell.told_computer.value_or("");
  co_return answer;
}

void EngineState::clear_role_states() {
  moves_.clear();
  qor_state::online::own_mirrors(*this).clear();
  // A Viewer's state and its table of fetches go with the family, as do
  // a Photo home's carry pulls.
  qor_state::online::own_viewer(*this).clear();
  qor_state::online::own_carriers(*this).clear();
}

boost::asio::awaitable<std::expected<so::Removed, ApiError>> EngineState::remove_own_state_async() {
  auto remove = [app_data = *config_.app_data, lock = own_state_lock_,
                 fs = writer(qor_files::SafeFs::make(config_.clock)),
                 remover = key_remover()]() mutable {
    std::lock_guard hold(*lock);
    return so::remove_own_state_with(app_data, fs, std::move(remover));
  };
  auto ran = co_await qor_async::run_blocking(std::move(remove));
  if (!ran) co_return std::unexpected(so::unfinished(so::kRemovalStopped));
  co_return std::move(*ran);
}

boost::asio::awaitable<std::expected<void, ApiError>> EngineState::settle_start_over() {
  if (!config_.app_data || !so::mark_exists(*config_.app_data))
    co_return std::expected<void, ApiError>{};
  auto settle = [app_data = *config_.app_data, lock = own_state_lock_,
                 running = start_over_running_, fs = writer(qor_files::SafeFs::make(config_.clock)),
                 remover = key_remover()]() mutable {
    return so::settle_with(app_data, *lock, *running, fs, std::move(remover));
  };
  auto settled = co_await qor_async::run_blocking(std::move(settle));
  if (!settled) {
    forget_key_choice();
    co_return std::unexpected(so::unfinished(so::kRemovalStopped));
  }
  if (std::holds_alternative<so::NothingToSettle>(*settled))
    co_return std::expected<void, ApiError>{};
  if (auto* refused = std::get_if<so::Refused>(&*settled)) {
    co_return std::unexpected(std::move(refused->error));
  }
  auto& ran = std::get<so::Ran>(*settled);
  forget_key_choice();
  if (!ran.result) co_return std::unexpected(std::move(ran.result.error()));
  so::log_finished("earlier_run", so::Dropped{}, *ran.result, so::kNotSent);
  co_return std::expected<void, ApiError>{};
}

}  // namespace qor_state
