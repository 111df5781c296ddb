// Camera and card imports into this library: the camera module does the
// copying and the remembering; the library answers for the index and takes
// each finished file through its store road.

#include "qor/library/core/camera_import.hpp"

#include "inner.hpp"

namespace qor_library::core {

namespace {

using qor_record::ids::Hash32;
using qor_record::ids::SourceId;

// Connects camera imports to this library through a small adapter. The camera module asks
// LibrarySide whether a photo is known and hands it finished files; the adapter passes both on to
// the library and translates the store outcome into the camera module's answers. The import and
// plan methods build an adapter on their own stack for one call, and what is remembered about
// cameras lives in the cache folder, which the remaining methods reach directly.
class LibrarySide final : public qor_media::camera::CameraLibrary {
 public:
  explicit LibrarySide(const Library& library) : library_(library) {}

  std::expected<std::optional<std::uint8_t>, IndexError> photo_status(const Hash32& hash) override {
    return library_.photo_state(hash);
  }

  std::expected<qor_media::camera::StoreResult, IndexError> store_from(
      qor_library::incoming::Finished finished, const CameraTarget& target) override {
    auto outcome = library_.store_from(std::move(finished), target);
    if (!outcome) return std::unexpected(outcome.error());
    // A photo deleted here is a normal answer and not an error: the camera side gets Declined
    // together with the hash. Index failures take the error path above.
    if (const auto* refused = std::get_if<StoreOutcome::RefusedDeleted>(&outcome->value)) {
      return qor_media::camera::StoreResult{qor_media::camera::StoreAnswer::Declined,
                                            refused->hash};
    }
    // `std::get` throws if the outcome holds neither of these two kinds, so a new kind of
    // StoreOutcome needs its own branch before this line.
    const auto& stored = std::get<StoreOutcome::Stored>(outcome->value);
    return qor_media::camera::StoreResult{stored.already_here
                                              ? qor_media::camera::StoreAnswer::AlreadyHere
                                              : qor_media::camera::StoreAnswer::Stored,
                                          stored.hash};
  }

 private:
  // A reference and not a handle: the adapter must not outlive the library it was built from.
  const Library& library_;
};

// Bundles what an import needs: the adapter, the incoming folder, the disk guard, the clock, the
// cache folder and the time zone. The adapter and the inner state belong to the caller and must
// last until the import returns.
qor_media::camera::ImportContext context(Inner& in, qor_media::camera::CameraLibrary& side) {
  return qor_media::camera::ImportContext{
      side, in.incoming_folder, in.disk_guard, in.config.clock, in.paths.cache, in.config.zone};
}

}  // namespace

std::filesystem::path Library::camera_seen_path(const SourceId& source) const {
  return qor_media::camera::camera_seen_path(inner_->paths.cache, source);
}

qor_media::camera::Seen Library::camera_seen(const SourceId& source) const {
  return qor_media::camera::camera_seen(inner_->paths.cache, source);
}

std::map<std::string, std::string> Library::camera_aliases() const {
  return qor_media::camera::camera_aliases(inner_->paths.cache);
}

std::optional<SourceId> Library::camera_alias(const std::vector<std::string>& keys) const {
  return qor_media::camera::camera_alias(inner_->paths.cache, keys);
}

// Unlike the lookups above it, this one writes, and so it goes through the library's own file
// access.
void Library::learn_camera_alias(const SourceId& source,
                                 const std::vector<std::string>& keys) const {
  qor_media::camera::learn_camera_alias(safe_fs(), inner_->paths.cache, source, keys);
}

// Needs the adapter but no import context, as planning gets no folder to write to. `seen` may be
// null and is passed on as it is.
Result<qor_media::camera::CameraPlan> Library::plan_camera_import(
    const std::vector<qor_media::camera::CardItem>& items, const qor_media::camera::Seen* seen,
    bool skip_junk) const {
  LibrarySide side(*this);
  return qor_media::camera::plan_camera_import(side, items, seen, skip_junk);
}

// The adapter lives in this stack frame, so the import has to be done with it on return. `stop` is
// read by reference, which lets another thread set it during the run; it must stay alive until
// then.
qor_media::camera::CameraReport Library::import_camera(
    std::shared_ptr<const qor_media::camera::CameraStorage> storage,
    const std::vector<qor_media::camera::CardItem>& items, const std::vector<std::size_t>& plan,
    const CameraTarget& target, bool remember, const std::atomic<bool>& stop,
    const qor_media::camera::ProgressFn& progress) const {
  LibrarySide side(*this);
  return qor_media::camera::import_camera(context(*inner_, side), std::move(storage), items, plan,
                                          target, remember, stop, progress);
}

// Imports the one item at `index`. It takes no stop flag, so a caller that wants to stop does so
// by not asking for the next item; `base` is the progress to count on from.
Result<qor_media::camera::ItemOutcome> Library::import_camera_item(
    const std::shared_ptr<const qor_media::camera::CameraStorage>& storage,
    const std::vector<qor_media::camera::CardItem>& items, std::size_t index,
    const CameraTarget& target, const qor_media::camera::Seen& seen,
    const qor_media::camera::Progress& base, const qor_media::camera::ProgressFn& progress) const {
  LibrarySide side(*this);
  return qor_media::camera::import_camera_item(context(*inner_, side), storage, items, index,
                                               target, seen, base, progress);
}

}  // namespace qor_library::core
