/*
 * Answers the photo routes' questions from the engine state. Lookups go straight to the engine and
 * its errors are handed on; lists of photos become sets on the way. For a file missing on a
 * Viewer, the host gathers the library and the running node into handles and lets the viewer code
 * fetch it, or falls back to the base class's refusal when either is absent. A host keeps nothing
 * but a shared pointer to the engine, so a new one can be made for every call, and hosts over one
 * engine share its memo.
 */
#include "qor/api/routes_photos/host.hpp"

#include "qor/roles/viewer/node_viewer.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/own_viewer.hpp"

namespace qor_api::routes_photos {
namespace {

class EngineHost final : public PhotoHost {
 public:
  explicit EngineHost(std::shared_ptr<qor_state::EngineState> engine)
      : engine_(std::move(engine)) {}

  std::expected<Library, ApiError> library() const override { return engine_->library(); }

  std::expected<std::vector<std::string>, ApiError> camera_folder_prefixes(
      std::span<const qor_record::ids::SourceId> sources) const override {
    return engine_->camera_folder_prefixes(sources);
  }

  std::expected<HashSet, ApiError> photos_in_place_named(std::string_view name) const override {
    auto found = engine_->photos_in_place_named(name);
    // A failed lookup stays an error. An empty set would instead read as a name that has no
    // photos.
    if (!found) return std::unexpected(std::move(found.error()));
    // The set sorts the hashes and drops repeats: b, a, b becomes a, b.
    return HashSet(found->begin(), found->end());
  }
  std::expected<HashSet, ApiError> photos_in_albums_named(std::string_view name) const override {
    auto found = engine_->photos_in_albums_named(name);
    if (!found) return std::unexpected(std::move(found.error()));
    return HashSet(found->begin(), found->end());
  }
  std::expected<HashSet, ApiError> photos_in_place_id(std::string_view id) const override {
    auto found = engine_->photos_in_place_id(id);
    if (!found) return std::unexpected(std::move(found.error()));
    return HashSet(found->begin(), found->end());
  }

  std::uint64_t memo_generation() const override { return engine_->memo_generation(); }
  std::optional<nlohmann::json> recall_answer(std::string_view key,
                                              std::int64_t max_age_ms) const override {
    return engine_->recall_answer(key, max_age_ms);
  }
  void remember_answer(std::string_view key, nlohmann::json answer,
                       std::uint64_t generation) override {
    engine_->remember_answer(key, std::move(answer), generation);
  }
  qor_clock::SharedClock clock() const override { return engine_->config().clock; }

  // The media route asks only on a Viewer: what it lacks comes from the
  // family's Photo homes over the running node. Without a node nothing
  // can be fetched, and the answers are those of a computer without the
  // file.
  asio::awaitable<std::expected<std::filesystem::path, ApiError>> viewer_open_preview(
      qor_record::ids::Hash32 hash, std::uint32_t px) override {
    auto handles = on_demand();
    // The qualified name calls the base version directly; without it the call would dispatch back
    // to this override and never end.
    if (!handles) co_return co_await PhotoHost::viewer_open_preview(hash, px);
    co_return co_await qor_roles::viewer::viewer_open_preview(std::move(*handles), hash, px);
  }
  asio::awaitable<std::expected<std::filesystem::path, ApiError>> viewer_open_original(
      qor_record::ids::Hash32 hash) override {
    auto handles = on_demand();
    if (!handles) co_return co_await PhotoHost::viewer_open_original(hash);
    co_return co_await qor_roles::viewer::viewer_open_original(std::move(*handles), hash);
  }

 private:
  // Built anew for each request, so a node installed later is used from the next request on. The
  // library's own error is dropped here: without an open library the caller gets the base refusal,
  // not the 412 of library().
  std::optional<qor_roles::viewer::OnDemand> on_demand() const {
    auto library = engine_->library();
    const auto installed = engine_->installed_node();
    // Both are checked before either is dereferenced below.
    if (!library || !installed) return std::nullopt;
    return qor_roles::viewer::node_on_demand(installed->node, std::move(*library),
                                             qor_state::online::own_viewer(*engine_),
                                             engine_->config().clock);
  }

  std::shared_ptr<qor_state::EngineState> engine_;
};

}  // namespace

// The base versions ignore what was asked for, since a host that cannot fetch gives the same
// answer for any photo. Being coroutines, they deliver the refusal when awaited, as an override's
// fetch would.
asio::awaitable<std::expected<std::filesystem::path, ApiError>> PhotoHost::viewer_open_preview(
    qor_record::ids::Hash32, std::uint32_t) {
  co_return std::unexpected(
      ApiError::not_found("no preview").with_details({{"reason", "no_preview"}}));
}

asio::awaitable<std::expected<std::filesystem::path, ApiError>> PhotoHost::viewer_open_original(
    qor_record::ids::Hash32) {
  co_return std::unexpected(ApiError::not_reachable("not on this computer"));
}

std::shared_ptr<PhotoHost> engine_host(std::shared_ptr<qor_state::EngineState> engine) {
  return std::make_shared<EngineHost>(std::move(engine));
}

// The returned function captures nothing and takes the engine from the state it is given on each
// call. A state without an engine yields null, which callers must check before use.
HostOf engine_hosts() {
  return [](const server::AppState& state) -> std::shared_ptr<PhotoHost> {
    if (!state.engine) return nullptr;
    return engine_host(state.engine);
  };
}

}  // namespace qor_api::routes_photos
