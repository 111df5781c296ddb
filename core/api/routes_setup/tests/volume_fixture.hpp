#pragma once
// Volumes for the folder check tests: recorded facts of volumes this
// kernel cannot mount, played at a real folder of the test's own, and a
// stand-in space source.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/routes_setup/folder_check.hpp"
#include "qor/testing/paths.hpp"
#include "qor/volumes/mountinfo.hpp"

namespace setup_test {

namespace fs = std::filesystem;

class FixedSpace final : public qor_library::diskguard::SpaceSource {
 public:
  explicit FixedSpace(qor_library::diskguard::Space space) : space_(space) {}
  std::string debug() const override { return "FixedSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return space_;
  }

 private:
  qor_library::diskguard::Space space_;
};

inline nlohmann::json read_fixture(const std::string& name) {
  std::ifstream in(fs::path(qor_testing::source_dir() + "/core/api/routes_setup/data") / "volumes" /
                   (name + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// A recorded volume mounted, as far as the lookups can tell, at `point`:
// its mountinfo line with the recorded mount point replaced, under a root
// line, and its statfs numbers.
struct RecordedVolume {
  qor_volumes::Mount recorded;
  qor_api::routes_setup::Probe probe;
};

inline RecordedVolume play_recorded(const std::string& name, const fs::path& point,
                                    const fs::path& empty_dir) {
  const auto facts = read_fixture(name);
  const std::string line = facts.at("mountinfo").get<std::string>();
  const auto mounts = qor_volumes::parse_mountinfo(line + "\n");
  if (mounts.size() != 1) throw std::runtime_error("the recorded mountinfo line does not parse");
  RecordedVolume out{mounts[0], {}};

  // The recorded mount point holds no escapes (checked by the test), so it
  // can be swapped as text; the test's folder must not hold any either.
  std::string played = line;
  const std::string from = " " + out.recorded.mount_point + " ";
  played.replace(played.find(from), from.size(), " " + point.string() + " ");
  const std::string table = "1 0 0:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n" + played + "\n";

  qor_volumes::Sources sources{
      .mount_table = [table]() -> std::optional<std::string> { return table; },
      .sysfs = empty_dir,
      .udev_data = empty_dir,
      .by_label = empty_dir,
  };
  const std::uint64_t frsize = facts.at("f_frsize");
  out.probe.space = std::make_shared<FixedSpace>(
      qor_library::diskguard::Space{frsize * facts.at("f_blocks").get<std::uint64_t>(),
                                    frsize * facts.at("f_bavail").get<std::uint64_t>()});
  out.probe.volume = [sources](const fs::path& p) {
    return qor_library::volume::volume_of(p, sources);
  };
  out.probe.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return out;
}

}  // namespace setup_test
