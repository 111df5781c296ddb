// Taking over a folder that another computer of the same family set up, as
// when the family is restored on a new computer from its photo folder: the
// folder and its index are made to name this device, under the folder lock
// so that the computer that set it up cannot be writing at the same time.

#include "inner.hpp"
#include "qor/library/qordir/inspect.hpp"

namespace qor_library::core {

namespace {

IndexError unusable(std::string_view word) { return IndexError(IndexError::Unusable{word}); }

Result<Opened> take_from_other_device(LibraryConfig config, qor_library::qordir::FamilyJson family,
                                      const qor_library::owners::FolderInputs& inputs) {
  const qor_library::qordir::QorPaths paths(config.photo_folder, config.index_folder);
  const qor_files::SafeFs sfs(qor_files::OwnChanges::make(config.clock));
  const std::uint64_t now_ms = config.clock->wall_ms();
  auto lock =
      qor_library::qordir::FolderLock::acquire(paths, sfs, config.device, config.host, now_ms);
  if (!lock) return std::unexpected(lock.error());

  // Every other member keeps its value; a failed write releases the lock.
  family.device = config.device.text();
  family.role = "photo_home";
  family.app_version = config.engine_version;
  family.written_ms = now_ms;
  if (auto written = sfs.write_json(paths.family_json, family); !written)
    return std::unexpected(written.error());

  const std::string device = config.device.text();
  auto opened = Library::open_holding(std::move(config), inputs, false, std::move(*lock).into_fd());
  if (!opened) return opened;
  // A failure here closes the library again with the last handle.
  auto named = opened->library.with_index(
      [&](qor_library::index::Index& ix) { return ix.set_meta("device", device); });
  if (!named) return std::unexpected(named.error());
  return opened;
}

}  // namespace

Result<Opened> Library::take_over(LibraryConfig config, std::string_view family,
                                  const qor_library::owners::FolderInputs& inputs) {
  auto state =
      qor_library::qordir::inspect_folder(config.photo_folder, config.device, config.known);
  if (!state) return std::unexpected(state.error());
  using State = qor_library::qordir::FolderState;
  if (std::holds_alternative<State::NotSetUp>(state->value))
    return std::unexpected(unusable("not_set_up"));
  if (std::holds_alternative<State::QorDeleted>(state->value))
    return std::unexpected(unusable("qor_deleted"));
  if (std::holds_alternative<State::MirrorDrive>(state->value))
    return std::unexpected(unusable("mirror_drive"));
  if (auto* mine = std::get_if<State::ThisDevice>(&state->value)) {
    if (mine->family.family != family) return std::unexpected(unusable("other_family"));
    return open_holding(std::move(config), inputs, false, -1);
  }
  auto& other = std::get<State::OtherDevice>(state->value);
  if (other.family.family != family) return std::unexpected(unusable("other_family"));
  return take_from_other_device(std::move(config), std::move(other.family), inputs);
}

}  // namespace qor_library::core
