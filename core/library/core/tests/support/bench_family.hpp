#pragma once
// The family.json of a Photo home owned by `owner`, as the library's
// benchmarks set their libraries up, and a library opened over it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core::bench {

inline qor_library::qordir::FamilyJson bench_family(const qor_record::ids::DeviceId& owner) {
  qor_library::qordir::FamilyJson f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk";
  f.family_name = "Bench";
  f.device = owner.text();
  f.role = "photo_home";
  f.folder_instance = "0123456789abcdef0fedcba987654321";
  f.created_ms = 1'780'000'000'000;
  f.key_ref = nullptr;
  f.fs = "ext4";
  f.album_folders = "none";
  f.app_version = "bench";
  f.written_ms = 1'780'000'000'000;
  return f;
}

// A library over `folder` (made if missing) owned by device 01…01, its
// family.json written with `role` and `album_folders`, opened without warm
// readers. A benchmark cannot go on without it: a failure ends the program.
inline Library open_bench_library(const std::filesystem::path& folder,
                                  const std::string& role = "photo_home",
                                  const std::string& album_folders = "none") {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "bench library: %s failed\n", what);
    std::exit(1);
  };
  qor_record::ids::DeviceId me;
  me.bytes.fill(1);
  const qor_library::qordir::QorPaths paths{folder};
  std::filesystem::create_directories(paths.root);
  auto family = bench_family(me);
  family.role = role;
  family.album_folders = album_folders;
  const auto sfs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
  if (!sfs.write_json(paths.family_json, family)) fail("family.json");
  LibraryConfig config;
  config.photo_folder = folder;
  config.engine_version = "bench";
  config.host = "bench";
  config.device = me;
  config.known = true;
  config.seams.warm_readers = false;
  auto opened = Library::open_with(std::move(config), {}, false);
  if (!opened) fail("open");
  return std::move(opened->library);
}

}  // namespace qor_library::core::bench
