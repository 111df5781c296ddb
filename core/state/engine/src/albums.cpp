// The engine state's album list: what the list asks of the engine, and
// the engine's calls that reach it.

#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace detail {
namespace {

// The list is owned by the engine state, so the plain pointer outlives
// every call of the list; the refresh thread holds the state itself.
class EngineAlbumSources final : public AlbumSources {
 public:
  explicit EngineAlbumSources(EngineState* self) : self_(self) {}

  std::optional<Library> open_library() const override {
    auto library = self_->library();
    if (!library) return std::nullopt;
    return std::move(*library);
  }
  std::expected<Library, ApiError> library() const override { return self_->library(); }
  std::optional<qor_net::shared::SharedRecord> family_record() const override {
    auto family = self_->node_family();
    if (!family) return std::nullopt;
    return family->record;
  }
  std::expected<qor_record::ids::DeviceId, ApiError> node_device() const override {
    auto node = self_->running_node();
    if (!node) return std::unexpected(node.error());
    auto device = self_->device();
    if (!device)
      return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
    return *device;
  }
  std::expected<std::shared_ptr<const qor_album::geo::Geo>, std::string> geocoder() const override {
    return self_->geocoder();
  }
  std::shared_ptr<qor_api::events::EventBus> events() const override { return self_->events(); }
  qor_clock::SharedClock clock() const override { return self_->config().clock; }
  std::shared_ptr<const void> hold() const override { return self_->weak_from_this().lock(); }

 private:
  EngineState* self_;
};

}  // namespace

std::shared_ptr<AlbumList> make_engine_album_list(EngineState* self) {
  auto list = AlbumList::make(std::make_shared<EngineAlbumSources>(self));
  list->set_note_times([self](const Library& library, std::uint64_t generation,
                              const SharedSet& made, const SharedSet& replaced) {
    self->note_album_times(library, generation, made, replaced);
  });
  return list;
}

}  // namespace detail

std::expected<std::shared_ptr<const AlbumSet>, ApiError> EngineState::albums_of(bool for_reading) {
  return album_list_->albums_of(for_reading);
}

std::expected<ForRead, ApiError> EngineState::albums_for_read() {
  return album_list_->albums_for_read();
}

std::expected<void, ApiError> EngineState::albums_editable() const {
  return album_list_->albums_editable();
}

std::vector<std::string> EngineState::album_folders_failed() const {
  return album_list_->album_folders_failed();
}

}  // namespace qor_state
