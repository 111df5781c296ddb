// A computer joins an existing family: it pairs with the family's Photo
// home over an endpoint of its own, the page follows along and may choose a
// role, and once the Photo home let it in it sets itself up as a member.
//
// A failure after the library was made removes the hidden folder this join
// made: left behind, it would make every later join into the same folder a
// "folder_has_family".
#include "qor/state/engine/join.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/crypto/pairing/pairing.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/volume/volume.hpp"
#include "qor/net/addrbook/address_book.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/net/pairing/join.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/role_options.hpp"

namespace qor_state::online {

namespace {

namespace fs = std::filesystem;
namespace pairing = qor_net::pairing;
using qor_api::errors::ApiError;
using qor_record::record::FamilyRecord;
using qor_record::state::Role;

constexpr std::string_view kJoinTarget = "qor_api::state";
constexpr std::string_view kJoinWarn = "join an existing family";
// This computer's platform as the pairing sends it (the record's code
// less one).
constexpr std::uint8_t kJoinPlatformLinux = 4;
constexpr std::string_view kInternal = "internal";

std::unexpected<std::string> logged(std::string error) {
  qor_applog::warn(kJoinTarget, kJoinWarn, {qor_applog::text("error", error)});
  return std::unexpected(std::string(kInternal));
}

std::uint8_t role_number(Role role) { return static_cast<std::uint8_t>(role) - 1; }

// Each offer of the Photo home becomes the live join's "choose_role",
// with a role proposed and sent at once when one fits this disk.
boost::asio::awaitable<void> relay_roles(std::shared_ptr<EngineState> state,
                                         qor_async::mpsc::Receiver<pairing::JoinEvent> events,
                                         JoinCommands commands, fs::path folder,
                                         qor_library::diskguard::SharedSpaceSource space,
                                         bool fat32) {
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    const auto* offer = std::get_if<pairing::JoinEvent::Waiting>(&event->what);
    if (offer == nullptr) continue;
    // The space query can hang on a network mount: on the blocking pool.
    auto suggest = [space, folder, bytes = offer->library_bytes] {
      return suggestion_for(*space, folder, bytes.has_value(), bytes.value_or(0));
    };
    auto suggested = co_await qor_async::run_blocking(std::move(suggest));
    auto suggestion = suggested ? std::move(*suggested) : RoleSuggestion{};
    Role role = suggestion.suggested;
    if (fat32 && (role == Role::photo_home || role == Role::mirror)) role = Role::viewer;
    std::uint8_t proposed = kNoRole;
    if (suggestion.fits(role)) {
      proposed = role_number(role);
      (void)commands.try_send(proposed);
    }
    state->join_update(join_change::RoleOffered{
        qor_crypto::pairing::PairingCode(offer->code).text(), offer->home_name, offer->family_name,
        proposed, std::move(suggestion)});
  }
}

// What the disk steps made.
struct Member {
  Library library;
  FamilyRecord record;
};

// Steps 11 to 15: the library, the record storage and the record, the
// folders' owners and the address book. Disk work: on the blocking pool.
std::expected<Member, std::string> set_up_on_disk(const EngineState& state,
                                                  const pairing::Joined& joined,
                                                  const qor_record::entry::Entry& genesis,
                                                  const qor_record::ids::FamilyId& family,
                                                  const qor_record::ids::DeviceId& me,
                                                  const std::string& family_name, Role role,
                                                  const fs::path& folder) {
  const auto clock = state.config().clock;
  qor_library::core::NewFamily values;
  values.family = family.text();
  values.genesis = genesis.hash().text();
  values.root_key = genesis.author().text();
  values.family_name = family_name;
  values.role = std::string(role_word(role));
  values.key_ref = nlohmann::json{{"store", state.key_store_name()}};
  auto config = new_library_config(state, folder, me);
  auto created = Library::create(std::move(config), values, {});
  if (!created) return logged(created.error().message());
  std::optional<Library> library = std::move(created->library);
  const auto root = library->paths().root;

  std::optional<FamilyRecord> record;
  auto undo = [&](std::string error) -> std::unexpected<std::string> {
    record.reset();
    library.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) {
      qor_applog::warn(kJoinTarget, "the hidden folder of a join that failed could not be removed",
                       {qor_applog::text("error", ec.message())});
    }
    return logged(std::move(error));
  };

  auto files = qor_files::SafeFs::make(clock);
  if (const auto& hook = state.seams().record_files) files = files.with_step_hook(hook);
  auto opened =
      qor_record::store::DirStorage::open(library->paths().log.string(), family, me, *clock, files);
  if (!opened) return undo(opened.error().message());
  auto made = joined.into_record(std::move(opened->storage), me, *clock);
  if (!made) return undo(made.error());
  record.emplace(std::move(*made));

  (void)library->set_folders(qor_library::owners::FolderInputs::from_state(record->state()));

  qor_net::addrbook::AddressBook book;
  const auto now = clock->wall_ms();
  for (const auto& addr : joined.addrs) {
    book.learn(joined.home, addr, qor_net::addrbook::AddressBook::kSourcePeer, now);
  }
  qor_net::node_files::save_addresses(*library, book);
  return Member{std::move(*library), std::move(*record)};
}

}  // namespace

std::string join_failure_word(const pairing::JoinError& e) {
  using Kind = pairing::JoinError::Kind;
  switch (e.kind()) {
    case Kind::not_answered:
    case Kind::not_answered_on_network:
    case Kind::broke_after_code: return "timeout";
    case Kind::welcome_refused:
    case Kind::failed: return "bad_message";
    case Kind::ended: return std::string(e.reason().name());
  }
  return "bad_message";
}

Role certificate_role(std::span<const std::uint8_t> bytes) {
  auto verified = qor_record::cert::MemberCert::verify(bytes);
  if (!verified) return Role::photo_home;
  switch (verified->cert.role) {
    case 2: return Role::mirror;
    case 3: return Role::viewer;
    default: return Role::photo_home;
  }
}

JoinDisk join_disk(const EngineState& state, const fs::path& folder) {
  const fs::path at = nearest_existing_folder(folder);
  JoinDisk out;
  const auto space = state.seams().join_space ? state.seams().join_space : space_source();
  if (auto s = space->space(at)) out.free_bytes = s->available;
  const auto& file_system = state.seams().join_file_system;
  out.fat32 =
      (file_system ? file_system(at) : qor_library::volume::volume_of(at).file_system) == "fat32";
  return out;
}

boost::asio::awaitable<void> join(std::shared_ptr<EngineState> state,
                                  qor_crypto::qr::PairingLink link, std::string folder,
                                  JoinCommands commands,
                                  qor_async::mpsc::Receiver<std::uint8_t> received) {
  auto inner = join_inner(state, std::move(link), std::move(folder), std::move(commands),
                          std::move(received));
  auto outcome = co_await std::move(inner);
  if (outcome) {
    state->join_update(join_change::Joined{});
    co_return;
  }
  qor_applog::info(kJoinTarget, "join an existing family: failed",
                   {qor_applog::text("reason", outcome.error())});
  state->join_update(join_change::Failed{std::move(outcome.error())});
}

boost::asio::awaitable<std::expected<void, std::string>> join_inner(
    std::shared_ptr<EngineState> state, qor_crypto::qr::PairingLink link, std::string folder_text,
    JoinCommands commands, qor_async::mpsc::Receiver<std::uint8_t> received) {
  const fs::path folder(folder_text);
  const auto clock = state->config().clock;

  // 1. This computer's keys; a locked store is said before any packet.
  auto load = load_device(state);
  auto loaded = co_await std::move(load);
  if (!loaded) {
    const auto mapped = key_error(*state, loaded.error());
    if (mapped.code() == "key_store_locked") co_return std::unexpected("key_store_locked");
    co_return logged(loaded.error().message());
  }
  const auto keys = loaded->device.keys;
  const qor_record::ids::DeviceId me = keys->device_id();

  // 2. An endpoint that only dials, for the pairing alone.
  const auto net = node_config(*state);
  const auto transport_clock = net.transport_clock ? net.transport_clock : clock;
  // The bind takes its settings by reference and runs later: they live here.
  const qor_net::endpoint::BindSettings settings = net.bind_settings();
  auto bind = qor_net::endpoint::bind({}, *keys, settings, false, transport_clock);
  auto endpoint = co_await std::move(bind);
  if (!endpoint) co_return logged(endpoint.error().message());

  // 3, 4. The disk: free space and the file system, at the nearest
  // existing ancestor; this computer as the pairing describes it.
  auto look = [state, folder] { return join_disk(*state, folder); };
  auto looked = co_await qor_async::run_blocking(std::move(look));
  const JoinDisk disk = looked ? *looked : JoinDisk{};
  pairing::JoinRequest request;
  request.free_bytes = disk.free_bytes;
  request.clock_ms = clock->wall_ms();
  request.device_name = state->config().computer_name;
  request.model = state->config().engine_state_text.value_or("");
  request.kind = 1;
  request.platform = kJoinPlatformLinux;
  auto [event_tx, event_rx] = qor_async::mpsc::channel<pairing::JoinEvent>(pairing::kUnbounded);

  // 5. The role relay.
  auto space = state->seams().join_space ? state->seams().join_space : space_source();
  auto ex = co_await boost::asio::this_coro::executor;
  auto relay = qor_async::spawn(
      ex, relay_roles(state, std::move(event_rx), commands, folder, space, disk.fat32));

  // 6, 7. The pairing; then its endpoint closes and the relay ends.
  pairing::JoinInputs in{*endpoint,
                         transport_clock,
                         link,
                         me,
                         keys->x25519_public(),
                         std::move(request),
                         {},
                         {},
                         disk.fat32,
                         std::move(event_tx),
                         std::move(received)};
  auto pairing_run = pairing::join_full(std::move(in));
  auto joined = co_await std::move(pairing_run);
  endpoint->close();
  auto relay_end = relay.join();
  (void)co_await std::move(relay_end);

  // 8. The pairing's end, then the genesis.
  if (!joined) co_return std::unexpected(join_failure_word(joined.error()));
  auto genesis = qor_record::entry::Entry::decode(joined->welcome.genesis);
  if (!genesis) co_return logged("the genesis entry does not decode: " + genesis.error().message());

  // 9, 10. The name, and the role the family gave.
  const std::string family_name =
      joined->family_name.empty() ? std::string("Family") : joined->family_name;
  const Role role = certificate_role(joined->welcome.member_cert);
  if (disk.fat32 && role != Role::viewer) co_return std::unexpected("fat32_4gb_limit");

  // 11-15 on the blocking pool.
  const qor_record::ids::DeviceId home = joined->home;
  auto on_disk = [state, joined = std::move(*joined), genesis = std::move(*genesis),
                  family = link.family, me, family_name, role, folder]() {
    return set_up_on_disk(*state, joined, genesis, family, me, family_name, role, folder);
  };
  auto ran = co_await qor_async::run_blocking(std::move(on_disk));
  if (!ran) co_return logged(ran.error().message());
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  Member& member = **ran;

  // 16. The folder remembered and watched.
  state->remember_folder(member.library);
  auto watcher = start_watcher(state, member.library, folder);

  // 17. Installed: the step "done" and the words "saved" (a joining
  // computer was never given them).
  SharedRecord shared(std::move(member.record));
  state->install_reopened(std::move(member.library), std::move(watcher), kWordsSaved, shared);
  state->library_in_service();

  // 18. The role given, before the node starts.
  state->join_update(join_change::RoleGiven{role_number(role)});

  // 19. The node and its announcement.
  auto start = start_node_and_mdns(state, keys, shared, role_number(role));
  co_await std::move(start);

  // 20.
  qor_applog::info(
      kJoinTarget, "joined an existing family",
      {qor_applog::text("home", home.short_text()), qor_applog::text("role", role_word(role))});
  co_return std::expected<void, std::string>{};
}

}  // namespace qor_state::online
