// A computer without a family becomes the Photo home of a new one: the
// family's first entry, the library with its family.json, the family record
// with this computer and the first person, and then the family brought to
// life here (remembered folder, watcher, live handles, node).
//
// Once the library exists, a failure removes the hidden folder this call
// made: left behind, it would answer every later try "already_set_up"
// while the pending recovery words are forgotten.
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "codes.hpp"
#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/crypto/random.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "qor/state/engine/album_times.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/restore.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state::online {

namespace {

namespace fs = std::filesystem;
using qor_api::errors::ApiError;
using qor_record::record::FamilyRecord;

std::expected<std::array<std::uint8_t, 16>, ApiError> random16() {
  std::array<std::uint8_t, 16> out{};
  if (auto filled = qor_crypto::random::fill(out); !filled) {
    return std::unexpected(ApiError::internal(std::string(kNoRandom) + filled.error().message()));
  }
  return out;
}

// Removes the hidden folder of a library this call made; photos and the
// folder itself stay.
void remove_new_hidden_folder(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) {
    qor_applog::warn(kTarget,
                     "the hidden folder of a family that was not made could not be removed",
                     {qor_applog::text("error", ec.message())});
  }
}

// A library that could not be set up because the chosen folder, a folder
// above it or its hidden folder cannot be made is the person's choice
// refused, worded as the folder check refuses a folder it cannot write: a
// folder under /proc, on a read-only disk, beneath a file. Other failures
// stay the engine's own.
std::optional<ApiError> folder_not_made(const qor_files::error::IndexError& e,
                                        const fs::path& folder) {
  const auto* io = e.get_if<qor_files::error::IndexError::Io>();
  if (io == nullptr || io->op != "create folder") return std::nullopt;
  // The folder itself, one above it, or one inside it.
  const auto [in_made, in_folder] =
      std::mismatch(io->path.begin(), io->path.end(), folder.begin(), folder.end());
  if (in_made != io->path.end() && in_folder != folder.end()) return std::nullopt;
  switch (io->error.value()) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
      if (io->error.category() != std::generic_category() &&
          io->error.category() != std::system_category()) {
        return std::nullopt;
      }
      return ApiError::bad_field("folder", "not_writable");
    default: return std::nullopt;
  }
}

// Whether the folder holds no file yet, its hidden folder aside.
bool holds_no_file(const fs::path& folder, const fs::path& hidden) {
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && it->path() == hidden) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) return false;
  }
  return !ec;
}

// What the disk steps made, to be brought to life on the async side.
struct Made {
  Library library;
  FamilyRecord record;
  nlohmann::json answer;
};

// Steps 1 to 11: the genesis, the library and the record with this computer
// and the first person. Disk work throughout, so it runs on the blocking pool.
std::expected<Made, ApiError> make_on_disk(const EngineState& state,
                                           const qor_crypto::device::SharedDeviceKeys& keys,
                                           const qor_crypto::sign::SigningKey& root,
                                           const std::string& family_name,
                                           const std::string& person_name,
                                           const std::string& folder) {
  const auto clock = state.config().clock;

  // 1. The genesis; nothing is written yet.
  auto nonce = random16();
  if (!nonce) return std::unexpected(nonce.error());
  auto genesis = qor_record::record::make_genesis(root, family_name, *nonce, *clock);
  if (!genesis) return std::unexpected(ApiError::internal(genesis.error().message()));

  // 2. The first person and the texts of the new family.
  auto person_bytes = random16();
  if (!person_bytes) return std::unexpected(person_bytes.error());
  const qor_record::ids::PersonId person{*person_bytes};
  const qor_record::ids::FamilyId family = genesis->family();
  const qor_record::ids::DeviceId root_id{root.public_key()};
  const qor_record::ids::DeviceId me = keys->device_id();

  // 3. The folder inputs: the new person, owned by this computer from now.
  const std::uint64_t created_ms = clock->wall_ms();
  qor_library::owners::FolderInputs inputs;
  inputs.persons.push_back(
      {person,
       person_name,
       {created_ms, 0, std::vector<std::uint8_t>(me.bytes.begin(), me.bytes.end())}});

  // 4. family.json's values and the library's configuration.
  qor_library::core::NewFamily values;
  values.family = family.text();
  values.genesis = genesis->hash().text();
  values.root_key = root_id.text();
  values.family_name = family_name;
  values.role = "photo_home";
  values.key_ref = nlohmann::json{{"store", state.key_store_name()}};
  auto config = new_library_config(state, fs::path(folder), me);

  // 5. The library, with the recovery words still to be saved.
  auto created = Library::create_with_recovery_mark(
      std::move(config), values, inputs, qor_library::qordir::RecoveryWordsMark::pending);
  if (!created) {
    if (auto refused = folder_not_made(created.error(), fs::path(folder)))
      return std::unexpected(std::move(*refused));
    return std::unexpected(ApiError::from(created.error()));
  }
  std::optional<Library> library = std::move(created->library);
  const qor_library::qordir::QorPaths paths = library->paths();

  std::optional<FamilyRecord> record;
  // From here on a failure drops the handles and removes what was made.
  auto undo = [&](ApiError error) -> std::unexpected<ApiError> {
    record.reset();
    library.reset();
    remove_new_hidden_folder(paths.root);
    return std::unexpected(std::move(error));
  };

  // 6. The record storage in the library's log folder.
  auto files = qor_files::SafeFs::make(clock);
  if (const auto& hook = state.seams().record_files) files = files.with_step_hook(hook);
  auto opened = qor_record::store::DirStorage::open(paths.log.string(), family, me, *clock, files);
  if (!opened) return undo(ApiError::internal(opened.error().message()));

  // 7, 8. The record over it, with the genesis received.
  record.emplace(
      FamilyRecord::make({false, family, genesis->hash(), me}, std::move(opened->storage)));
  const std::vector<std::vector<std::uint8_t>> first{
      std::vector<std::uint8_t>(genesis->bytes().begin(), genesis->bytes().end())};
  (void)record->receive(root_id, first, std::nullopt, clock->wall_ms());

  // 9, 10. This computer, added by the root key with its certificate.
  auto signed_cert =
      restored_cert(*keys, root, family, certificate_issue_time(*record, clock->wall_ms()));
  if (!signed_cert) return undo(std::move(signed_cert.error()));
  const auto added = photo_home_added(*keys, state.config().computer_name, std::move(*signed_cert));
  const std::vector<qor_record::body::Item> by_root{added.item()};
  if (auto ok = record->append(root, by_root, *clock); !ok) {
    return undo(ApiError::internal(ok.error().message()));
  }

  // 11. The first person, added by this computer.
  const std::string clean_person = qor_record::rules::clean_name(person_name);
  const std::vector<qor_record::body::Item> by_me{qor_record::body::PersonAdded{
      person, clean_person, clean_person, qor_record::body::member_permissions(), false}
                                                      .item()};
  if (auto ok = record->append(*keys, by_me, *clock); !ok) {
    return undo(ApiError::internal(ok.error().message()));
  }

  // A family begun in an empty folder has no album from before it: every
  // album its photos make is one this computer saw appear. Without a times
  // file the first album list would count all of them as known from
  // before, as it does for a library that had photos before it had one.
  if (holds_no_file(folder, paths.root)) {
    (void)qor_album::new_marks::TimesFile(album_times_file(*library), library->safe_fs())
        .save(qor_album::new_marks::AlbumTimes{});
  }

  // 12. The answer's texts.
  nlohmann::json answer{
      {"family_id", family.text()},
      {"device_id", me.text()},
      {"person_id", person.text()},
      {"person_folder", qor_text::to_valid_utf8((fs::path(folder) / person_name).string())},
      {"recovery_key", "not_saved"}};
  Made made{std::move(*library), std::move(*record), std::move(answer)};
  return made;
}

}  // namespace

qor_record::hlc::Hlc certificate_issue_time(const FamilyRecord& record, std::uint64_t wall_ms) {
  const auto& last = record.latest_hlc();
  if (last.wall_ms < wall_ms) return {wall_ms, 0};
  return last;
}

qor_record::body::DeviceAdded photo_home_added(const qor_crypto::device::DeviceKeys& keys,
                                               std::string_view computer_name,
                                               std::vector<std::uint8_t> cert) {
  qor_record::body::DeviceAdded added;
  added.device = keys.device_id();
  added.xkey = keys.x25519_public();
  added.role = kRolePhotoHome;
  added.name = qor_record::rules::clean_name(computer_name);
  added.permissions = qor_record::body::member_permissions();
  added.platform = kPlatformLinux;
  added.cert = std::move(cert);
  return added;
}

qor_library::core::LibraryConfig new_library_config(const EngineState& state,
                                                    const fs::path& folder,
                                                    const qor_record::ids::DeviceId& me) {
  qor_library::core::LibraryConfig config;
  config.photo_folder = folder;
  config.engine_version = state.config().app_version;
  config.clock = state.config().clock;
  config.space = space_source();
  config.trash = trash_source();
  config.host = state.config().computer_name;
  config.device = me;
  config.seams.files = state.seams().library_files;
  return config;
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> make_family(
    std::shared_ptr<EngineState> state, qor_crypto::device::SharedDeviceKeys keys,
    qor_crypto::sign::SigningKey root, std::string family_name, std::string person_name,
    std::string folder) {
  auto on_disk = [state, keys, root = std::move(root), family_name = std::move(family_name),
                  person_name = std::move(person_name), folder]() {
    return make_on_disk(*state, keys, root, family_name, person_name, folder);
  };
  auto ran = co_await qor_async::run_blocking(std::move(on_disk));
  if (!ran) co_return std::unexpected(ApiError::internal(ran.error().message()));
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  Made& made = **ran;

  // 13, 14. The remembered folder and the watcher.
  state->remember_folder(made.library);
  auto watcher = start_watcher(state, made.library, fs::path(folder));

  // 15. The live handles.
  state->install_new_family(std::move(made.library), std::move(watcher));

  // 16. The node; one that does not start is logged by its start and the
  // family stands all the same.
  SharedRecord shared(std::move(made.record));
  co_await start_node_and_mdns(state, keys, shared, kPhotoHome);

  co_return std::move(made.answer);
}

}  // namespace qor_state::online
