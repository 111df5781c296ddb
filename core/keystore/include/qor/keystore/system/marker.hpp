#pragma once
// The use marker "system-store.in-use" in the keys folder: that this
// installation keeps its keys in the system store, under which installation
// identity, whether the key file still holds a copy, and whether the keys
// are to be removed from the system store.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/files/safe_fs.hpp"
#include "qor/keystore/key_store.hpp"

namespace qor_keystore::system {

inline constexpr std::string_view kMarkerName = "system-store.in-use";

using InstallId = std::array<std::uint8_t, 16>;

struct MarkerData {
  // Nothing: "file=gone"; a start token: the key file keeps a copy made by
  // that start.
  std::optional<std::uint64_t> file;
  InstallId install{};
  bool remove = false;
  StoreKind kind = StoreKind::File;

  friend bool operator==(const MarkerData&, const MarkerData&) = default;
};

// The five lines, each ended by a line feed.
std::string format_marker(const MarkerData& data);
// Strict: anything but the form `format_marker` writes (carriage returns
// before line feeds and a missing last line feed aside) is nothing.
std::optional<MarkerData> parse_marker(std::string_view text);

// "the key store marker is not in the form this program writes".
KeyStoreError refused();

// Holds the one process-wide lock (PROGRAM_LOCK, private to the marker's
// code) under which every step that reads and then changes the marker or the
// system store's items runs.
class Exclusive {
 public:
  Exclusive();

 private:
  std::unique_lock<std::mutex> lock_;
};

class UseMarker {
 public:
  virtual ~UseMarker() = default;
  // Nothing when there is no marker.
  virtual KeyStoreResult<std::optional<MarkerData>> read() = 0;
  virtual KeyStoreResult<void> write(const MarkerData& data) = 0;
  // Makes the marker only if there is none: nothing when this call made it,
  // else the content of the marker that was there first.
  virtual KeyStoreResult<std::optional<MarkerData>> create(const MarkerData& data) = 0;
  virtual KeyStoreResult<void> clear() = 0;
  // Takes PROGRAM_LOCK; blocks while another thread holds it.
  virtual Exclusive exclusive() { return Exclusive(); }
  virtual KeyStoreResult<void> clean_up() = 0;
};

using SharedUseMarker = std::shared_ptr<UseMarker>;

class FileMarker final : public UseMarker {
 public:
  // The marker is written through `fs` (the system's own by default).
  explicit FileMarker(std::filesystem::path keys_folder,
                      std::optional<qor_files::SafeFs> fs = std::nullopt);
  static std::shared_ptr<FileMarker> shared(std::filesystem::path keys_folder) {
    return std::make_shared<FileMarker>(std::move(keys_folder));
  }

  std::filesystem::path path() const { return folder_ / kMarkerName; }

  KeyStoreResult<std::optional<MarkerData>> read() override;
  KeyStoreResult<void> write(const MarkerData& data) override;
  KeyStoreResult<std::optional<MarkerData>> create(const MarkerData& data) override;
  KeyStoreResult<void> clear() override;
  KeyStoreResult<void> clean_up() override;

 private:
  std::filesystem::path folder_;
  qor_files::SafeFs fs_;
};

}  // namespace qor_keystore::system
