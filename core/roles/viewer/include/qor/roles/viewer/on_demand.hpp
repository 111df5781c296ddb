#pragma once
// A Viewer's media fetched on demand: when the page asks for a preview or an
// original that this computer lacks, the bytes come from a Photo home,
// are stored here (previews with the library's previews, originals in the
// cache of opened originals) and served like local files. An original is
// fetched once at a time per photo; every failure is one `OnDemandError`,
// answered through `api`.
//
// The Photo homes are reached through `PhotoHomeSource`, which the fetch
// client over the family's Photo homes implements; tests serve it from a
// second library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/viewer/live.hpp"

namespace qor_roles::viewer {

namespace asio = boost::asio;
using qor_api::errors::ApiError;
using qor_library::core::Library;
using qor_record::ids::Hash32;

// A failure of the fetch client, by what the page can do about it.
struct FetchError {
  enum class Kind : std::uint8_t {
    no_such_photo,     // "no such photo or album"
    does_not_have_it,  // "the computer does not have it"
    busy,              // "the computer is busy"
    refused,           // "the computer refused: " and its code
    none_reachable,    // "no family computer could be reached"
    connection,        // a network error
    bad_range,         // "a bad byte range"
    protocol,          // "protocol: " and a text
    not_the_photo,     // "the bytes are not the photo"
    storage,           // "storage: " and a text
  };
  Kind kind = Kind::connection;
  // The whole display text.
  std::string text;
};

class OnDemandError {
 public:
  enum class Kind : std::uint8_t { not_reachable, not_found, disk_full, no_preview, other };

  static OnDemandError not_reachable() { return OnDemandError(Kind::not_reachable, {}); }
  static OnDemandError not_found() { return OnDemandError(Kind::not_found, {}); }
  static OnDemandError disk_full() { return OnDemandError(Kind::disk_full, {}); }
  static OnDemandError no_preview() { return OnDemandError(Kind::no_preview, {}); }
  static OnDemandError other(std::string text) {
    return OnDemandError(Kind::other, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The text of `other`; empty for the rest.
  const std::string& text() const { return text_; }
  // 503 "not_reachable", 404 "not_found", 507 "disk_full", 404 "no preview"
  // with its reason, or 500 "internal" with the text.
  ApiError api() const;
  // The variant's name, with the text of `other`.
  std::string debug() const;

  bool operator==(const OnDemandError&) const = default;

 private:
  OnDemandError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

OnDemandError fetch_failed(const FetchError& error);

template <class T>
using OnDemandResult = std::expected<T, OnDemandError>;

// One original as a Photo home sends it: its announced size, then its
// bytes in chunks, none at the end.
class Download {
 public:
  virtual ~Download() = default;
  virtual std::uint64_t size() const = 0;
  virtual asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>>
  next() = 0;
};

// The family's Photo homes, asked in their order.
class PhotoHomeSource {
 public:
  virtual ~PhotoHomeSource() = default;
  // Blob kind 1 (320 px) or 2 (1600 px), whole. None: the answer carried
  // no preview.
  virtual asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>>
  preview(const Hash32& hash, std::uint8_t kind) = 0;
  // Blob kind 3, the whole original.
  virtual asio::awaitable<std::expected<std::unique_ptr<Download>, FetchError>> original(
      const Hash32& hash) = 0;
};

// A fresh source for one fetch; `not_reachable` when the family record
// names no Photo home besides this computer.
using PhotoHomeSourceMaker = std::function<OnDemandResult<std::shared_ptr<PhotoHomeSource>>()>;

// The handles a fetch needs.
struct OnDemand {
  explicit OnDemand(Library lib) : library(std::move(lib)) {}
  Library library;
  PhotoHomeSourceMaker photo_home_source;
  ViewerLive live;
  qor_clock::SharedClock clock;
  qor_record::ids::DeviceId device;
  // The photos the Viewer keeps, spared by the cache trim; empty when the
  // kept list cannot be read.
  std::function<std::set<Hash32>()> kept_photos;
};

// The preview of 320 or 1600 px, fetched and stored; its path.
asio::awaitable<OnDemandResult<std::filesystem::path>> fetch_preview(OnDemand handles, Hash32 hash,
                                                                     std::uint32_t px);
// The original here, else fetched whole into the cache of opened originals
// (which is then trimmed); its path. The caller holds the photo's lock.
asio::awaitable<OnDemandResult<std::filesystem::path>> fetch_original_locked(OnDemand handles,
                                                                             Hash32 hash);
// The same under the photo's lock.
asio::awaitable<OnDemandResult<std::filesystem::path>> fetch_original(OnDemand handles,
                                                                      Hash32 hash);

// The transfer ID of one attempt: every call gives a new one, also for the
// same photo in the same millisecond.
std::string unique_transfer_id(const Hash32& hash, const qor_record::ids::DeviceId& device,
                               std::uint64_t wall_ms);
// The attempts made so far in this process: the number the next transfer
// ID is made with.
std::uint64_t transfer_attempts();

// What the media route is answered on a Viewer.
asio::awaitable<std::expected<std::filesystem::path, ApiError>> viewer_open_preview(
    OnDemand handles, Hash32 hash, std::uint32_t px);
asio::awaitable<std::expected<std::filesystem::path, ApiError>> viewer_open_original(
    OnDemand handles, Hash32 hash);

}  // namespace qor_roles::viewer
