#pragma once
// What the photo routes ask of the engine, behind one small interface so
// that they are served over the real engine state and, in tests, over
// anything that holds a real library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_api::routes_photos {

using errors::ApiError;
using qor_library::core::Library;
using HashSet = std::set<qor_record::ids::Hash32>;

class PhotoHost {
 public:
  virtual ~PhotoHost() = default;

  // The open library, else 412 "no family yet: finish first start".
  virtual std::expected<Library, ApiError> library() const = 0;
  // The library-relative folders that hold these cameras' imports, in the
  // order asked; empty when none has one.
  virtual std::expected<std::vector<std::string>, ApiError> camera_folder_prefixes(
      std::span<const qor_record::ids::SourceId> sources) const = 0;
  // The photos a place name, an album name or a globe place id names.
  // Blocking.
  virtual std::expected<HashSet, ApiError> photos_in_place_named(std::string_view name) const = 0;
  virtual std::expected<HashSet, ApiError> photos_in_albums_named(std::string_view name) const = 0;
  virtual std::expected<HashSet, ApiError> photos_in_place_id(std::string_view id) const = 0;

  // The memo of light answers.
  virtual std::uint64_t memo_generation() const = 0;
  virtual std::optional<nlohmann::json> recall_answer(std::string_view key,
                                                      std::int64_t max_age_ms) const = 0;
  virtual void remember_answer(std::string_view key, nlohmann::json answer,
                               std::uint64_t generation) = 0;
  virtual qor_clock::SharedClock clock() const = 0;

  // On a Viewer, what this computer lacks is fetched from a Photo home and
  // stored here first; the stored file's path. A host that cannot fetch
  // answers as a computer without the file: 404 "no preview", 503 "not on
  // this computer".
  virtual asio::awaitable<std::expected<std::filesystem::path, ApiError>> viewer_open_preview(
      qor_record::ids::Hash32 hash, std::uint32_t px);
  virtual asio::awaitable<std::expected<std::filesystem::path, ApiError>> viewer_open_original(
      qor_record::ids::Hash32 hash);
};

// The host over an engine state. Album names find no photo until the
// album list exists: such a filter then lists nothing, never everything.
std::shared_ptr<PhotoHost> engine_host(std::shared_ptr<qor_state::EngineState> engine);

// How a handler finds the host from what every handler shares; none
// answers 500 "internal".
using HostOf = std::function<std::shared_ptr<PhotoHost>(const server::AppState&)>;
HostOf engine_hosts();

}  // namespace qor_api::routes_photos
