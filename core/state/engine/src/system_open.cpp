// Showing a photo's file, a listed file or a library folder in the
// desktop's programs, and opening a photo or video in its default one.
// Log lines carry what was asked and how it ended, never a path.

#include "qor/state/engine/system_open.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/media/metadata/listed.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

namespace fs = std::filesystem;
namespace ois = qor_open_in_system;
using Outcome = std::expected<ois::Started, Refused>;

constexpr std::string_view kOpenLogTarget = "qor_api::state";

// Pairs the error the caller gets with the short kind that finish() writes to the log.
Refused refused(ApiError error, std::string_view kind) {
  return {std::move(error), std::string(kind)};
}

Refused headless() { return refused(ApiError::not_available_headless(), "headless"); }

Refused no_such_folder(std::string_view kind) {
  return refused(ApiError::not_found("no such folder"), kind);
}

// The common end of the four public actions: it logs the outcome once, then drops what only the
// log needs, the started step or the refusal's kind.
std::expected<void, ApiError> finish(std::string_view what, const Outcome& outcome) {
  if (outcome) {
    qor_applog::info(kOpenLogTarget, "opened in the system",
                     {qor_applog::text("kind", what), qor_applog::text("result", "ok"),
                      qor_applog::text("step", ois::started_name(*outcome))});
    return {};
  }
  qor_applog::info(
      kOpenLogTarget, "not opened in the system",
      {qor_applog::text("kind", what), qor_applog::text("result", outcome.error().kind)});
  return std::unexpected(outcome.error().error);
}

// A path that must be a regular file inside the library, shown selected.
std::expected<fs::path, Refused> file_to_reveal(const fs::path& root, const fs::path& path,
                                                const qor_clock::SharedClock& clock) {
  // The checks below use the resolved path, and that same path is returned, so what was checked is
  // what gets launched.
  auto resolved = ois::resolve_inside(root, path, clock);
  if (!resolved) return std::unexpected(Refused::from_file(resolved.error()));
  if (!resolved->is_file())
    return std::unexpected(Refused::from_file(ois::OpenRefusal::not_a_file));
  return resolved->path;
}

}  // namespace

// Answers both a photo the library has no path for and a file that is missing when its path is
// resolved, so the caller sees one reason for the two.
Refused Refused::not_on_this_computer() {
  return refused(
      ApiError::conflict("not on this computer").with_details({{"reason", "not_on_this_computer"}}),
      "not_on_this_computer");
}

Refused Refused::in_use() {
  return refused(ApiError::conflict("the file is in use by another program")
                     .with_details({{"reason", "file_in_use"}}),
                 "in_use");
}

// The three cases that break out share one "no such file" answer, so the caller cannot tell them
// apart; the log still can, through refusal_name().
Refused Refused::from_file(ois::OpenRefusal r) {
  switch (r) {
    case ois::OpenRefusal::missing: return not_on_this_computer();
    case ois::OpenRefusal::in_use: return in_use();
    case ois::OpenRefusal::not_openable:
      return refused(ApiError::conflict("this file is not a photo or a video the system can open")
                         .with_details({{"reason", "not_openable"}}),
                     "not_openable");
    case ois::OpenRefusal::outside_home:
    case ois::OpenRefusal::not_a_file:
    case ois::OpenRefusal::not_a_folder: break;
  }
  return refused(ApiError::not_found("no such file"), ois::refusal_name(r));
}

// The lookup has three levels, each with its own refusal: the read failed, no photo has this hash,
// or the photo is known but has no path here. The path is returned as the library gives it, and
// the callers check it against the folder before launching.
std::expected<PhotoFile, Refused> EngineState::photo_file(
    const qor_record::ids::Hash32& hash) const {
  auto library = this->library();
  if (!library) return std::unexpected(refused(std::move(library.error()), "no_family"));
  auto details = library->photo(hash);
  if (!details)
    return std::unexpected(
        refused(ApiError::internal("the photo could not be read"), "index_error"));
  if (!*details)
    return std::unexpected(refused(ApiError::not_found("no such photo"), "unknown_photo"));
  if (!(*details)->path) return std::unexpected(Refused::not_on_this_computer());
  return PhotoFile{library->folder(), *(*details)->path, (*details)->row.media};
}

Outcome EngineState::launch(ois::OpenAction action, const fs::path& path) const {
  auto r = opener_->open_reporting(action, path);
  if (r) return *r;
  // A refused path gets a plain internal error. Only a failed start carries a reason and, where
  // folder_shown() gives one, the folder.
  if (r.error() == ois::OpenFailure::refused)
    return std::unexpected(
        refused(ApiError::internal("the system's program could not be started"), "path_refused"));
  nlohmann::json details = {{"reason", "start_failed"}};
  // The page tells the person where to look instead.
  if (auto folder = ois::folder_shown(action, path)) details["folder"] = *folder;
  return std::unexpected(refused(ApiError::internal("the system's program could not be started")
                                     .with_details(std::move(details)),
                                 "start_failed"));
}

std::expected<void, ApiError> EngineState::reveal_photo(const qor_record::ids::Hash32& hash) {
  // The steps sit in a lambda so that an early return at any of them still passes through finish()
  // and is logged.
  auto run = [&]() -> Outcome {
    // Asked first, so a headless engine answers the same for a known and an unknown hash and never
    // reaches the library.
    if (config_.headless) return std::unexpected(headless());
    auto photo = photo_file(hash);
    if (!photo) return std::unexpected(std::move(photo.error()));
    auto path = file_to_reveal(photo->library_folder, photo->file, config_.clock);
    if (!path) return std::unexpected(std::move(path.error()));
    return launch(ois::OpenAction::reveal, *path);
  };
  return finish("reveal_photo", run());
}

std::expected<void, ApiError> EngineState::open_photo_in_player(
    const qor_record::ids::Hash32& hash) {
  auto run = [&]() -> Outcome {
    if (config_.headless) return std::unexpected(headless());
    auto photo = photo_file(hash);
    if (!photo) return std::unexpected(std::move(photo.error()));
    // Unlike revealing, opening also depends on the media kind, so this path can end in
    // not_openable.
    auto path = ois::file_to_open(photo->library_folder, photo->file, photo->media, config_.clock);
    if (!path) return std::unexpected(Refused::from_file(path.error()));
    return launch(ois::OpenAction::file, *path);
  };
  return finish("open_photo", run());
}

std::expected<void, ApiError> EngineState::reveal_unknown_file(std::int64_t id) {
  auto run = [&]() -> Outcome {
    if (config_.headless) return std::unexpected(headless());
    auto library = this->library();
    if (!library) return std::unexpected(refused(std::move(library.error()), "no_family"));
    // The result is an expected around an optional: an outer error means the list could not be
    // read, an empty inner value that no listed file has this id.
    auto listed = library->unknown_file_path(id, qor_media::metadata::listed_extensions());
    if (!listed)
      return std::unexpected(
          refused(ApiError::internal("the list could not be read"), "index_error"));
    if (!*listed)
      return std::unexpected(refused(ApiError::not_found("no such file"), "unknown_file"));
    auto path = file_to_reveal(library->folder(), **listed, config_.clock);
    if (!path) return std::unexpected(std::move(path.error()));
    return launch(ois::OpenAction::reveal, *path);
  };
  return finish("reveal_unknown_file", run());
}

// Builds the folder from ids and the library's own folder names, then resolves it like any other
// path. A person's folder lies directly under the root; a phone's or camera's folder lies one
// level further down, inside the person's.
std::expected<void, ApiError> EngineState::open_folder(const FolderTarget& target) {
  auto run = [&]() -> Outcome {
    if (config_.headless) return std::unexpected(headless());
    auto library = this->library();
    if (!library) return std::unexpected(refused(std::move(library.error()), "no_family"));
    const fs::path root = library->folder();
    const auto folders = library->folders();
    // Stays the library root when the target is none of the three kinds below.
    fs::path folder = root;
    if (const auto* p = std::get_if<PersonFolder>(&target)) {
      auto name = folders.person_folder(p->person);
      if (!name) return std::unexpected(no_such_folder("unknown_person"));
      folder = root / *name;
    } else if (const auto* d = std::get_if<DeviceFolder>(&target)) {
      // Only whether a node is running matters here; the node itself is not used.
      auto node = running_node();
      if (!node) return std::unexpected(refused(std::move(node.error()), "no_family"));
      std::optional<qor_record::ids::PersonId> person;
      // Without a record the person stays empty, which ends in the same unknown_device refusal as
      // a device that belongs to nobody.
      if (auto shared = record()) {
        person = shared->read([&](const qor_record::record::FamilyRecord& r) {
          return r.state().device_person(d->device);
        });
      }
      if (!person) return std::unexpected(no_such_folder("unknown_device"));
      auto name = folders.person_folder(*person);
      auto phone = folders.phone_folder(*person, d->device);
      // Both names are needed, as the phone's folder is nested in the person's; with either
      // missing there is no path to build.
      if (!name || !phone) return std::unexpected(no_such_folder("unknown_device"));
      folder = root / *name / *phone;
    } else if (const auto* c = std::get_if<CameraFolder>(&target)) {
      auto name = folders.person_folder(c->person);
      auto camera = folders.device_folder(c->person, c->camera);
      if (!name || !camera) return std::unexpected(no_such_folder("unknown_camera"));
      folder = root / *name / *camera;
    }
    // A name known to the library does not prove that the folder is on disk, so the path is
    // resolved before launching. A file in use keeps its conflict answer; the other refusals
    // become "no such folder", with their own kind in the log.
    auto resolved = ois::resolve_inside(root, folder, config_.clock);
    if (!resolved) {
      if (resolved.error() == ois::OpenRefusal::in_use) return std::unexpected(Refused::in_use());
      return std::unexpected(no_such_folder(ois::refusal_name(resolved.error())));
    }
    // A regular file at the folder's place also resolves, so the type is checked separately.
    if (!resolved->is_folder()) return std::unexpected(no_such_folder("not_a_folder"));
    return launch(ois::OpenAction::folder, resolved->path);
  };
  return finish("open_folder", run());
}

}  // namespace qor_state
