#pragma once
// The volume watch ("camera-mounts"): notices a memory card, or a camera
// that mounts as a disk, when it is mounted in one of the volume roots with
// a DCIM folder, and when it goes away. Without a desktop nothing mounts
// cards by itself, so on such a computer a card is seen only once someone
// mounts it in a root by hand.
//
// Every source of facts is a parameter: the mount table's text, the volume
// roots, the folders of the system's own disk and the device numbers, so
// that tests hand it tables and folders of their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/media/camera/storage.hpp"
#include "qor/media/camera_cable/cable.hpp"
#include "qor/volumes/mountinfo.hpp"
#include "qor/volumes/probe.hpp"

namespace qor_media::camera_mounts {

namespace fs = std::filesystem;

// The time between two passes.
inline constexpr std::chrono::seconds kPassEvery{2};

// A candidate volume: its mount point's bytes.
struct Volume {
  std::string path;
  bool internal = false;
  friend bool operator==(const Volume&, const Volume&) = default;
};

struct Action {
  enum class Kind : std::uint8_t { Detach, Attach } kind = Kind::Detach;
  std::string path;  // empty for Detach
  std::string connection;
  friend bool operator==(const Action&, const Action&) = default;
};

using DeviceOf = std::function<std::optional<qor_volumes::DeviceNumber>(const fs::path&)>;

struct Environment {
  // The mount table's text (as /proc/self/mountinfo), read at every pass.
  std::function<std::optional<std::string>()> mount_table;
  qor_volumes::VolumeRoots roots;
  // Folders on the system's own disk: "/" and HOME.
  std::vector<fs::path> system_paths;
  DeviceOf device = qor_media::camera_cable::device_of;
  qor_media::camera_cable::CableSources cable;

  // This process's mount table, the system's roots, "/" and HOME.
  static Environment system();
};

// The candidates of a mount table: local mounts (no network file system,
// no autofs, proc, sysfs or devtmpfs) whose mount point lies directly in a
// volume root, not on the device of "/" nor "/" itself; sorted by path,
// each once.
std::vector<Volume> list_linux_volumes(std::string_view table,
                                       const qor_volumes::VolumeRoots& roots);

// True for "/" itself.
bool is_system_volume(const fs::path& path);
// Whether the library folder `home` lies on the volume: under its path
// (links resolved where they can be), or on the same device.
bool holds_photo_home(const fs::path& volume, const fs::path& home, const DeviceOf& device);

// "mount:" and the path, invalid UTF-8 replaced.
std::string connection_of(std::string_view path);

// Volume path to connection text: what the watch reported as attached.
using Known = std::map<std::string, std::string>;

// One pass's changes: the volumes that left (with their connection), then
// the new ones in the list's order, only when a library is open (`home`).
std::vector<Action> changes(Known& known, const std::vector<Volume>& volumes,
                            const std::optional<fs::path>& home, const Environment& env);

// Where the watch reports to.
class Sink {
 public:
  virtual ~Sink() = default;
  // The open library's folder, or none.
  virtual std::optional<fs::path> home_path() = 0;
  virtual void detach(std::string_view connection) = 0;
  virtual void attach(std::shared_ptr<const qor_media::camera::CameraStorage> storage) = 0;
};

// One whole pass: asks the sink for the library, lists the volumes, and
// carries out the changes. False when the sink is gone.
bool run_pass(Known& known, const std::weak_ptr<Sink>& sink, const Environment& env);

// The running watch; stopping it (or dropping it) ends its thread.
class Watch {
 public:
  // Starts "camera-mounts"; none, with a warning logged, when the thread
  // cannot start.
  static std::shared_ptr<Watch> start(std::weak_ptr<Sink> sink, Environment env,
                                      qor_clock::SharedClock clock);
  ~Watch();
  void stop();
  // Passes made so far.
  std::uint64_t passes() const;

  struct Shared;

 private:
  explicit Watch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qor_media::camera_mounts
