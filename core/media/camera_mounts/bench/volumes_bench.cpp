// One pass of the volume watch (read the mount table's text, keep the
// candidates, check each for DCIM and report the new ones) over a table of
// 300 mounts of which 5 are cards in a volume root, beside `findmnt -k -F
// <table> -J`, which parses the same table into JSON, on the same text in
// the same run. The ratio is pass time over findmnt time.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "qor/media/camera_mounts/watch.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_media::camera_mounts;

struct World {
  qor_testkit::TempDir dir{"qor-camera-bench"};
  std::filesystem::path table_file = dir.path() / "mountinfo";
  std::string table;
  Environment env;

  World() {
    const auto root = dir.path() / "media" / "u";
    table = "1 0 259:2 / / rw - ext4 /dev/root rw\n";
    for (int i = 0; i < 295; ++i) {
      table += std::to_string(i + 2) + " 1 0:" + std::to_string(i + 40) + " / /run/user/" +
               std::to_string(i) + " rw,nosuid - tmpfs tmpfs rw,size=800k\n";
    }
    for (int i = 0; i < 5; ++i) {
      const auto card = root / ("CARD" + std::to_string(i));
      std::filesystem::create_directories(card / "DCIM" / "100TEST");
      table += std::to_string(300 + i) + " 1 8:" + std::to_string(17 + i) + " / " + card.native() +
               " rw - vfat /dev/sdb" + std::to_string(i) + " rw\n";
    }
    qor_testkit::write_file(table_file, table);
    env.mount_table = [this] { return std::optional<std::string>(table); };
    env.roots = {{root.native()}, {"/media", "/mnt"}};
    env.device = nullptr;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Pass(benchmark::State& state) {
  auto& w = world();
  const std::filesystem::path home = w.dir.path() / "Photos";
  for (auto _ : state) {
    Known known;
    const auto actions =
        changes(known, list_linux_volumes(*w.env.mount_table(), w.env.roots), home, w.env);
    if (actions.size() != 5) state.SkipWithError("not 5 cards");
    benchmark::DoNotOptimize(actions);
  }
}
BENCHMARK(BM_Pass)->UseRealTime();

void BM_Findmnt(benchmark::State& state) {
  auto& w = world();
  const std::string cmd = "findmnt -k -F '" + w.table_file.native() + "' -J >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("findmnt failed");
  }
}
BENCHMARK(BM_Findmnt)->UseRealTime();

}  // namespace
