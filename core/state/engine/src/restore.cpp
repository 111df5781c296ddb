// The family continued from a folder that holds its library. Nothing here
// is undone on failure: entries the root key appended are part of the
// family already, and a library taken over is this computer's from then on
// (a new try takes it over again).
#include "qor/state/engine/restore.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "codes.hpp"
#include "log_target.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/recovery_key.hpp"
#include "qor/state/engine/root_collect.hpp"

namespace qor_state::online {

namespace {

namespace fs = std::filesystem;
namespace rk = recovery_key;
using qor_api::errors::ApiError;
using qor_library::qordir::RecoveryWordsMark;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;
using Answer = std::expected<nlohmann::json, ApiError>;

// This computer as the family's new Photo home.
constexpr std::uint8_t kDialAsPhotoHome = 1;
constexpr std::chrono::seconds kNewcomerStop{2};

struct Taken {
  Library library;
  FamilyRecord record;
};

// Steps 2 to 5: the library taken over, its words mark, and the record
// opened over its log folder. Disk work: on the blocking pool.
std::expected<Taken, ApiError> take_over_on_disk(const EngineState& state, const fs::path& folder,
                                                 const std::string& family_text,
                                                 const DeviceId& me) {
  const auto clock = state.config().clock;
  auto taken = Library::take_over(new_library_config(state, folder, me), family_text, {});
  if (!taken) return std::unexpected(ApiError::from(taken.error()));
  std::optional<Library> library = std::move(taken->library);

  // The words were just typed, so the person has them: a mark not set, or
  // one still waiting for them to be written down, says "saved". Left
  // "pending", the next start would find no pending words in this
  // computer's key store and call them lost.
  if (auto mark = library->recovery_words_mark();
      mark && (!*mark || **mark == RecoveryWordsMark::pending)) {
    if (auto set = library->set_recovery_words_mark(RecoveryWordsMark::saved); !set) {
      return std::unexpected(ApiError::from(set.error()));
    }
  }

  const auto& info = library->family_info();
  const auto family = qor_record::ids::FamilyId::from_str(info.family);
  if (!family) return std::unexpected(ApiError::internal("family.json's family id does not parse"));
  const auto genesis = qor_record::ids::Hash32::from_str(info.genesis);
  if (!genesis) {
    return std::unexpected(ApiError::internal("family.json's genesis hash does not parse"));
  }

  auto files = qor_files::SafeFs::make(clock);
  if (const auto& hook = state.seams().record_files) files = files.with_step_hook(hook);
  auto dir = qor_record::store::DirStorage::open(library->paths().log.string(), *family, me, *clock,
                                                 files);
  if (!dir) return std::unexpected(ApiError::internal(dir.error().message()));
  FamilyRecord record = FamilyRecord::open({false, *family, *genesis, me}, std::move(dir->storage),
                                           std::move(dir->loaded), clock->wall_ms());
  return Taken{std::move(*library), std::move(record)};
}

// Step 7: a node that may dial the family's computers as this computer,
// certified by the root before the record lists it; none when either
// cannot be had (the collection then reads the drives alone).
boost::asio::awaitable<std::optional<qor_net::node::Node>> newcomer_node(
    const std::shared_ptr<EngineState>& state, const qor_crypto::device::SharedDeviceKeys& keys,
    const qor_crypto::sign::SigningKey& root, const SharedRecord& shared, const Library& library) {
  const auto clock = state->config().clock;
  const auto [family, issued] = shared.read([&](const FamilyRecord& r) {
    return std::pair{r.identity().family, certificate_issue_time(r, clock->wall_ms())};
  });
  auto cert = restored_cert(*keys, root, family, issued);
  if (!cert) {
    qor_applog::info(kTarget,
                     "collect before a restore: no certificate to ask the other computers with",
                     {qor_applog::text("error", cert.error().message())});
    co_return std::nullopt;
  }
  auto config = node_config(*state);
  config.features.clear();
  config.port = 0;
  qor_net::node::DialAs as{{std::move(*cert)}, kDialAsPhotoHome};
  auto start =
      qor_net::node::Node::start_inner(std::move(config), {}, std::move(as), keys, shared, clock);
  auto started = co_await std::move(start);
  if (!started) {
    qor_applog::info(kTarget, "collect before a restore: no node to ask the other computers from",
                     {qor_applog::text("error", started.error().message())});
    co_return std::nullopt;
  }
  if (auto book = state->online().parts().files->load_addresses(library)) {
    started->set_address_book(std::move(*book));
  }
  co_return std::move(*started);
}

// Steps 8 and 9: the roots as the record now has them, the words against
// them, and the other Photo homes with the highest seq each wrote.
struct Seen {
  std::optional<rk::RootsPeek> roots;
  bool member = false;
  std::vector<std::pair<DeviceId, std::uint64_t>> photo_homes;
};

Seen look_at(const SharedRecord& shared, const DeviceId& me) {
  return shared.read([&](const FamilyRecord& r) {
    Seen out;
    out.roots = rk::roots_of(r);
    out.member = qor_net::family::member_role(r, me).has_value();
    for (const DeviceId& d : r.state().members()) {
      if (d == me || qor_net::family::member_role(r, d) != qor_record::state::Role::photo_home) {
        continue;
      }
      out.photo_homes.emplace_back(d, qor_net::family::highest_seq(r, d));
    }
    return out;
  });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ApiError> restored_cert(
    const qor_crypto::device::DeviceKeys& keys, const qor_crypto::sign::SigningKey& root,
    const qor_record::ids::FamilyId& family, qor_record::hlc::Hlc issued) {
  qor_record::cert::MemberCert cert;
  cert.family = family;
  cert.subject = keys.device_id();
  cert.box = keys.x25519_public();
  cert.role = kRolePhotoHome;
  cert.platform = kPlatformLinux;
  cert.issued = issued;
  cert.perms = qor_record::body::member_permissions();
  auto signed_cert = cert.sign(root);
  if (!signed_cert) return std::unexpected(ApiError::internal(signed_cert.error().message()));
  return std::move(*signed_cert);
}

boost::asio::awaitable<Answer> restore(std::shared_ptr<EngineState> state, fs::path folder,
                                       std::string family_text, RemovalReason reason,
                                       qor_crypto::recovery::RecoverySecret secret) {
  const auto clock = state->config().clock;

  // 1. This computer's keys.
  auto load = load_device(state);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(key_error(*state, loaded.error()));
  const auto keys = loaded->device.keys;
  const DeviceId me = keys->device_id();

  // 2-5. The library and the record, on the blocking pool.
  auto on_disk = [state, folder, family_text, me] {
    return take_over_on_disk(*state, folder, family_text, me);
  };
  auto ran = co_await qor_async::run_blocking(std::move(on_disk));
  if (!ran) co_return std::unexpected(ApiError::internal(ran.error().message()));
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  std::optional<Library> library = std::move((*ran)->library);
  SharedRecord shared(std::move((*ran)->record));
  const auto family = shared.read([](const FamilyRecord& r) { return r.identity().family; });

  // 6. The root key; the secret goes at once.
  std::optional<qor_crypto::recovery::RecoverySecret> held(std::move(secret));
  const qor_crypto::sign::SigningKey root = held->family_root_key();
  const rk::RootKey words_root = root.public_key();
  held.reset();

  // 7. The newest root chain, asked of the drives and, through a node of
  // its own, of the family's computers.
  {
    auto make = newcomer_node(state, keys, root, shared, *library);
    std::optional<qor_net::node::Node> node = co_await std::move(make);
    const auto before = look_at(shared, me);
    const DeviceId author{before.roots ? before.roots->current : words_root};
    auto collect = root_collect::collect_root_log_on(state, node, shared, library, author);
    auto collected = co_await std::move(collect);
    if (node) {
      auto stop = node->shutdown_within(kNewcomerStop);
      (void)co_await std::move(stop);
    }
    if (!collected) co_return std::unexpected(collected.error());
  }

  // 8. The words against the family's roots.
  const Seen seen = look_at(shared, me);
  if (!seen.roots)
    co_return std::unexpected(ApiError::internal("the family record has no root key"));
  if (auto fits = rk::check_words_root(*seen.roots, words_root); !fits) {
    co_return std::unexpected(fits.error());
  }

  // 9-12. This computer added, the other Photo homes removed, all signed
  // by the root.
  std::vector<qor_record::body::Item> items;
  if (!seen.member) {
    const auto issued = shared.read(
        [&](const FamilyRecord& r) { return certificate_issue_time(r, clock->wall_ms()); });
    auto cert = restored_cert(*keys, root, family, issued);
    if (!cert) co_return std::unexpected(cert.error());
    const auto added = photo_home_added(*keys, state->config().computer_name, std::move(*cert));
    items.push_back(added.item());
  }
  nlohmann::json removed = nlohmann::json::array();
  for (const auto& [device, seq] : seen.photo_homes) {
    items.push_back(
        qor_record::body::DeviceRemoved{device, static_cast<std::uint64_t>(reason), seq}.item());
    removed.push_back(device.text());
  }
  if (!items.empty()) {
    if (auto appended = shared.append(root, items, *clock); !appended) {
      co_return std::unexpected(qor_api::fields::append_error(appended.error()));
    }
  }

  // 13. This computer a member now: the family is brought to life here.
  const bool member = shared.read([&](const FamilyRecord& r) {
    return qor_net::family::member_role(r, me) == qor_record::state::Role::photo_home;
  });
  if (!member) {
    co_return std::unexpected(
        ApiError::internal("the family record did not take this computer in"));
  }
  // The owners are read under the record's lock; following them may
  // rename folders: on the blocking pool.
  auto inputs = shared.read([](const FamilyRecord& r) {
    return qor_library::owners::FolderInputs::from_state(r.state());
  });
  auto follow = [lib = *library, inputs = std::move(inputs)] { (void)lib.set_folders(inputs); };
  (void)co_await qor_async::run_blocking(std::move(follow));
  state->remember_folder(*library);
  auto watcher = start_watcher(state, *library, folder);
  state->install_reopened(std::move(*library), std::move(watcher), kWordsSaved, shared);
  library.reset();
  state->library_in_service();

  // 14. The node and its announcement.
  auto start = start_node_and_mdns(state, keys, shared, kPhotoHome);
  co_await std::move(start);

  qor_applog::info(kTarget, "restored the family from its folder",
                   {qor_applog::num("removed", removed.size())});
  co_return Answer(nlohmann::json{
      {"family_id", family.text()}, {"device_id", me.text()}, {"removed_devices", removed}});
}

}  // namespace qor_state::online
