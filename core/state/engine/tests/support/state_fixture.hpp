#pragma once
// An engine state on a hand-set clock with an app-data folder, and a real
// library created in a temporary folder when a test needs one open.

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_state::testing {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { clock->set_wall_ms(1'790'000'000'123); }

  std::shared_ptr<EngineState> make(StateSeams seams = {}) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    return EngineState::create(std::move(c), std::move(seams));
  }

  Library open_library(std::string role = "photo_home") {
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    if (space) c.space = space;
    qor_library::core::NewFamily f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "The Family";
    f.role = std::move(role);
    f.key_ref = nlohmann::json{{"store", "file"}, {"id", 7}};
    auto r = Library::create(std::move(c), f, {});
    if (!r) throw std::runtime_error(std::string(r.error().message()));
    return std::move(r->library);
  }

  // A Photo home's library over `photos` with the person folder "Sam"
  // (`sam`), not yet scanned: files already there become photos at the
  // first scan, files put in later stay files not from a phone.
  Library person_library(const std::function<void(qor_library::core::LibraryConfig&)>& tweak = {}) {
    const qor_library::qordir::QorPaths paths(photos);
    fs::create_directories(paths.root);
    fs::create_directories(photos / "Sam");
    qor_record::ids::DeviceId me;
    me.bytes.fill(1);
    qor_library::qordir::FamilyJson family{"fmzxw6ytboi4dqnrrgq3tonjzga",
                                           "9f2c",
                                           "rk-1",
                                           "Family",
                                           me.text(),
                                           "photo_home",
                                           "0123456789abcdef0fedcba987654321",
                                           1'780'000'000'000,
                                           nullptr,
                                           "ext4",
                                           "none",
                                           "0.1.0",
                                           1'780'000'000'500};
    if (!qor_files::SafeFs::make(clock).write_json(paths.family_json, family))
      throw std::runtime_error("family.json not written");
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.device = me;
    c.known = true;
    c.seams.warm_readers = false;
    if (tweak) tweak(c);
    qor_library::owners::FolderInputs inputs;
    inputs.persons = {{sam, "Sam", {1, 0, std::vector<std::uint8_t>(32, 0)}}};
    auto opened = Library::open_with(std::move(c), inputs, false);
    if (!opened) throw std::runtime_error(opened.error().debug());
    return std::move(opened->library);
  }
  // A JPEG's first bytes and a unique rest: a photo to the library.
  static std::string jpeg_like(std::string_view tag) {
    return "\xFF\xD8\xFF\xE0 " + std::string(tag) + "\xFF\xD9";
  }
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((photos / rel).parent_path());
    qor_testkit::write_file(photos / rel, bytes);
  }

  fs::path config_json() const { return app_data / "config.json"; }

  qor_testkit::TempDir dir{"qor-state"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  fs::path app_data = dir.path() / "app";
  fs::path photos = dir.path() / "Photos";
  qor_record::ids::PersonId sam = [] {
    qor_record::ids::PersonId p;
    p.bytes.fill(7);
    return p;
  }();
  // The disk the library reads its space from; none: the real one.
  qor_library::diskguard::SharedSpaceSource space;
};

}  // namespace qor_state::testing
