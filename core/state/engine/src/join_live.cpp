// The live join under the engine state's lock. Its event is published after
// the lock is released, with the JSON built while it was held, so that each
// event equals what the status answered at that moment.
#include "qor/state/engine/join_live.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/join.hpp"
#include "qor/state/engine/role_options.hpp"

namespace qor_state {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Null for a number join_role_word has no word for, so a role that was not proposed or not given
// yet shows as null, not as an error.
nlohmann::json role_or_null(std::uint8_t role) {
  const auto word = join_role_word(role);
  return word ? nlohmann::json(*word) : nlohmann::json(nullptr);
}

// Gathers the lambdas into one visitor for std::visit. A JoinChange alternative without a matching
// handler fails to compile, so a new kind of change cannot be forgotten in apply_join_change.
template <class... F>
struct JoinOverloaded : F... {
  using F::operator()...;
};
template <class... F>
JoinOverloaded(F...) -> JoinOverloaded<F...>;

// Unbounded: the page's command never waits for the pairing to read it.
constexpr std::size_t kJoinCommandsRoom = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

// Done and failed do not count as running: their JoinLive stays readable by the status call until
// setup_join_real replaces it.
bool JoinLive::running() const {
  return state == kJoinConnecting || state == kJoinChooseRole || state == kJoinWaiting;
}

// The role given is shown only once the state is done. RoleGiven arrives earlier, before the node
// starts, so the event it causes still carries a null role.
nlohmann::json JoinLive::json() const {
  return {
      {"join_id", join_id},
      {"state", state},
      {"code", text_or_null(code)},
      {"family_name", text_or_null(family_name)},
      {"photo_home_name", text_or_null(photo_home_name)},
      {"role", state == kJoinDone ? role_or_null(role) : nlohmann::json(nullptr)},
      {"proposed_role", role_or_null(proposed_role)},
      {"role_options", role_options ? role_options_json(*role_options) : nlohmann::json(nullptr)},
      {"error", text_or_null(error)}};
}

// Keeps the low 16 bits of the clock, so ids repeat every 65,536 ms: at 65,546 ms the remainder is
// 10 and the id is "jn_a".
std::string join_id_of(std::uint64_t wall_ms) { return fmt::format("jn_{:x}", wall_ms % 65536); }

// Role numbers here are one less than the record's codes: 0 asks role_name for code 1, 4 for code
// 5, and 5 or more has no word.
std::optional<std::string_view> join_role_word(std::uint8_t role) {
  if (role > 4) return std::nullopt;
  return qor_record::rules::membership::role_name(std::uint64_t{role} + 1);
}

// Takes no lock itself: callers hold inner_mu_ and build the JSON before letting go of it.
void apply_join_change(JoinLive& live, JoinChange change) {
  std::visit(JoinOverloaded{
                 [&](join_change::RoleOffered& c) {
                   live.state = std::string(kJoinChooseRole);
                   live.code = std::move(c.code);
                   live.photo_home_name = std::move(c.photo_home_name);
                   live.family_name = std::move(c.family_name);
                   live.proposed_role = c.proposed_role;
                   live.role_options = std::move(c.role_options);
                 },
                 [&](join_change::Waiting& c) {
                   live.state = std::string(kJoinWaiting);
                   live.proposed_role = c.role;
                 },
                 [&](join_change::RoleGiven& c) { live.role = c.role; },
                 [&](join_change::Joined&) {
                   live.state = std::string(kJoinDone);
                   // Dropping the sender makes a later setup_join_cancel do nothing; the failed
                   // case does the same.
                   live.commands.reset();
                 },
                 [&](join_change::Failed& c) {
                   live.state = std::string(kJoinFailed);
                   live.error = std::move(c.error);
                   live.commands.reset();
                 },
             },
             change);
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> EngineState::setup_join_real(
    qor_crypto::qr::PairingLink link, std::string folder) {
  auto [commands, received] = qor_async::mpsc::channel<std::uint8_t>(kJoinCommandsRoom);
  const std::string id = join_id_of(config_.clock->wall_ms());
  const auto self = shared_from_this();

  // The folder's volume is read before the lock: a hung network mount
  // must not hold every other user of it.
  auto look = [self, folder] { return qor_state::online::join_disk(*self, folder).fat32; };
  // If the blocking call itself fails, the volume counts as not FAT32 here. The join reads the
  // disk again for its own decisions.
  auto fat32 = co_await qor_async::run_blocking(std::move(look));

  {
    // The check and the replacement share one lock, so of two requests at once only one starts a
    // join. The lock ends before the next co_await, since a mutex must not stay held while a
    // coroutine is suspended.
    std::lock_guard lock(inner_mu_);
    if (inner_.join && inner_.join->running()) {
      co_return std::unexpected(ApiError::conflict("a join is running"));
    }
    JoinLive live;
    live.join_id = id;
    // The page's choices and cancel go through this copy, the role relay's proposals through the
    // one handed to the join; both reach the same receiver.
    live.commands = commands;
    live.fat32 = fat32.value_or(false);
    inner_.join = std::move(live);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Runs on after this call has answered. Its outcome comes back only through join_update, and
  // self keeps the engine state alive until then.
  qor_async::spawn(ex, qor_state::online::join(self, std::move(link), std::move(folder),
                                               std::move(commands), std::move(received)))
      .detach();
  co_return nlohmann::json{{"join_id", id}, {"state", kJoinConnecting}};
}

std::expected<nlohmann::json, ApiError> EngineState::setup_join_status() const {
  std::lock_guard lock(inner_mu_);
  if (!inner_.join) return std::unexpected(ApiError::not_found("no join"));
  return inner_.join->json();
}

// Only sends the command: the live state does not change and no event is published here.
void EngineState::setup_join_cancel() {
  std::lock_guard lock(inner_mu_);
  if (inner_.join && inner_.join->commands && !inner_.join->commands->is_closed()) {
    (void)inner_.join->commands->try_send(kJoinCancel);
  }
}

std::optional<JoinLive> EngineState::join_live() const {
  std::lock_guard lock(inner_mu_);
  return inner_.join;
}

void EngineState::set_join(std::optional<JoinLive> live) {
  std::lock_guard lock(inner_mu_);
  inner_.join = std::move(live);
}

void EngineState::join_update(JoinChange change) {
  nlohmann::json data;
  std::unique_lock<std::mutex> in_order;
  {
    std::lock_guard lock(inner_mu_);
    // With no live join the change is dropped and nothing is published.
    if (!inner_.join) return;
    apply_join_change(*inner_.join, std::move(change));
    data = inner_.join->json();
    // Taken while inner_mu_ is still held, so events go out in the order of their changes. Taken
    // after the release, a later change could overtake this one. Wherever both locks are needed,
    // inner_mu_ comes first.
    in_order = std::unique_lock(join_publish_mu_);
  }
  if (const auto& bus = events()) bus->publish("setup.join", now_ms(), std::move(data));
}

std::expected<nlohmann::json, ApiError> EngineState::join_choose_role(
    std::uint8_t role, const std::function<std::expected<void, ApiError>(const JoinLive&)>& check) {
  nlohmann::json data;
  std::optional<JoinCommands> commands;
  std::unique_lock<std::mutex> in_order;
  {
    std::lock_guard lock(inner_mu_);
    if (!inner_.join) return std::unexpected(ApiError::not_found("no join"));
    // The check runs under inner_mu_, so it judges the very state the change is then applied to; a
    // refusal leaves the join untouched.
    if (auto refused = check(*inner_.join); !refused) return std::unexpected(refused.error());
    apply_join_change(*inner_.join, join_change::Waiting{role});
    data = inner_.join->json();
    // Copied out so that the send happens after inner_mu_ is released. It is empty once the join
    // has ended.
    commands = inner_.join->commands;
    in_order = std::unique_lock(join_publish_mu_);
  }
  // A pairing that stopped reading has ended; its join's own change says so.
  if (commands) (void)commands->try_send(role);
  if (const auto& bus = events()) bus->publish("setup.join", now_ms(), data);
  return data;
}

// Gives the field without surrounding whitespace. A missing key, a value that is not a string and
// a blank string are all refused as "required".
std::expected<std::string, ApiError> EngineState::join_field(const nlohmann::json& body,
                                                             std::string_view key) {
  const auto required = [key] {
    return ApiError::validation_failed(key).with_details(
        ApiError::validation_fields({{std::string(key), "required"}}));
  };
  if (!body.is_object()) return std::unexpected(required());
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::unexpected(required());
  const auto& text = it->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::unexpected(required());
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // Both ends are inclusive, hence the added one: in "  abc " first is 2 and last is 4, which
  // gives 3 characters.
  return text.substr(first, last - first + 1);
}

}  // namespace qor_state
