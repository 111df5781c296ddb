#pragma once
// The album service for the family's phones: what the album logic makes
// (the album list, an album's photos, a photo's albums, the globe) as the
// fetch service asks for it, and the one catalogue version that grows
// whenever anything a phone shows may have changed.
//
// The fetch service runs inside the peer node and may outlive the engine
// state; it reaches the state through a `FetchLink`, which holds only a
// weak handle, set when the album watch starts.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qor/album/rows/row.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/transfer/fetch/fetch.hpp"
#include "qor/transfer/fetch/source.hpp"

namespace qor_state {

class EngineState;
struct AlbumSet;

namespace family_fetch {

using SharedSet = std::shared_ptr<const AlbumSet>;

inline constexpr std::uint64_t kBusyMs = 5000;
inline constexpr std::string_view kNotRunning = "the engine is not running";

// What the catalogue version has seen so far in this run.
struct VersionKept {
  std::optional<std::int64_t> base_ms;
  std::optional<std::uint64_t> inputs_hash;
  // Photos held here, their bytes, finished previews.
  std::optional<std::array<std::uint64_t, 3>> totals;
  std::optional<std::string> albums_version;
  std::uint64_t changes = 0;
};

// One reading of the inputs of the catalogue version; a busy Viewer reads
// no totals and no inputs hash.
struct Reading {
  std::uint64_t record_entries = 0;
  std::optional<std::uint64_t> inputs_hash;
  std::optional<std::array<std::uint64_t, 3>> totals;
  std::optional<std::string> albums_version;
};

// Counts what changed since the last reading into `kept` and answers
// record entries + base time + changes, each sum stopping at the top.
std::uint64_t fold_version(VersionKept& kept, const Reading& now, std::int64_t now_ms);

class FetchLink {
 public:
  // The engine state while it exists.
  std::shared_ptr<EngineState> engine_arc() const;
  void set_engine(std::weak_ptr<EngineState> engine);

  std::optional<std::pair<std::uint64_t, SharedSet>> kept() const;
  void keep(std::uint64_t version, SharedSet set);
  // Runs `f` on the kept version state under its lock.
  template <class F>
  auto with_seen(F&& f) {
    std::lock_guard lock(seen_mu_);
    return f(seen_);
  }

 private:
  mutable std::mutex kept_mu_;
  std::optional<std::pair<std::uint64_t, SharedSet>> kept_;
  std::mutex seen_mu_;
  VersionKept seen_;
  mutable std::mutex engine_mu_;
  std::weak_ptr<EngineState> engine_;
};
using SharedLink = std::shared_ptr<FetchLink>;
SharedLink make_fetch_link();

// The engine's albums as the fetch service asks for them. Failures the
// service's interface has no room for answer nothing: no album, no
// albums, no globe.
class EngineAlbums final : public qor_transfer::fetch::AlbumProvider {
 public:
  explicit EngineAlbums(SharedLink link) : link_(std::move(link)) {}

  std::uint64_t version() const override;
  qor_transfer::fetch::SourceResult<std::vector<qor_transfer::fetch::AlbumItem>> albums()
      const override;
  std::optional<std::vector<std::pair<qor_record::ids::Hash32, bool>>> album_photos(
      const std::string& album) const override;
  std::vector<std::string> albums_of(const qor_record::ids::Hash32& hash) const override;
  std::optional<qor_transfer::fetch::GlobeData> globe(
      const std::optional<qor_record::ids::PersonId>& person) const override;

 private:
  SharedLink link_;
};

// The protocol handler of "qor/fetch/1" over the library and the engine's
// albums.
std::shared_ptr<qor_transfer::fetch::FetchHandler> fetch_handler(
    const std::shared_ptr<EngineState>& engine, qor_library::core::Library library);

// The album's most frequent place name, the earliest among equal counts.
std::optional<std::string> place_of(const ::qor_album::rows::AlbumRow& row);
// The album as a phone's list shows it.
qor_transfer::fetch::AlbumItem album_item(const ::qor_album::rows::AlbumRow& row);
// A diagnostic text of the error, every field named.
std::string failed(const qor_api::errors::ApiError& e);

}  // namespace family_fetch
}  // namespace qor_state
