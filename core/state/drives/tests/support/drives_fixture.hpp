#pragma once
// The backup-drive tests' fixture: a Photo home's library in a temporary
// folder and the family record of a test family with its drives, an engine
// state over both, and Mirror folders on plain folders standing for
// volumes, which a lister of the test names.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computer_plan_fixture.hpp"
#include "engine_over.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace drives_test {

namespace fs = std::filesystem;
namespace sm = qor_state::drives;
using nlohmann::json;
using qor_api::errors::ApiError;
using qor_net::testfamily::TestFamily;
using qor_record::ids::DeviceId;
using qor_record::ids::DriveId;
using qor_roles::usb_runs::MountInfo;
using qor_state::EngineState;

inline std::string error_of(const ApiError& e) {
  std::string out =
      std::to_string(e.status()) + " " + std::string(e.code()) + " " + std::string(e.message());
  if (e.details()) out += " " + e.details()->dump();
  return out;
}

template <class R>
std::string refusal(const std::expected<R, ApiError>& r) {
  return r ? "" : error_of(r.error());
}

inline DriveId drive_id(std::uint8_t n) {
  DriveId d;
  d.bytes.fill(n);
  return d;
}

class Drives : public computer_test::MirrorLibraryTest {
 protected:
  void SetUp() override {
    role = "photo_home";
    MirrorLibraryTest::SetUp();
    open();
  }

  // An engine state over this library with the node's parts of `as` in
  // place; without `as` no node runs, without `library` none is open.
  std::shared_ptr<EngineState> engine(std::optional<DeviceId> as, bool library = true) {
    auto state = qor_state::testing::engine_over(clock, dir.path() / "app",
                                                 library ? lib : std::nullopt, f, as, bus);
    state->usb_mirrors().set_listers([this] { return volumes; },
                                     [] { return std::vector<MountInfo>{}; });
    return state;
  }
  // The Photo home with its signing keys in place, as its node's start
  // leaves them.
  std::shared_ptr<EngineState> home() {
    auto state = engine(TestFamily::id(f.home));
    state->set_node_family(qor_state::camera::NodeFamily{*state->record(), f.home_keys});
    return state;
  }

  // A drive the record names, written by the Photo home.
  void record_drive(const DriveId& id, const std::string& name, const std::string& fs = "ext4") {
    f.write(f.home, {qor_record::body::DriveAdded{.drive = id, .name = name, .fs = fs}.item()});
  }

  // A Mirror folder on `volume_root` whose mirror.json names `id`, of this
  // library's family unless `family` says otherwise.
  fs::path mirror_folder(const fs::path& volume_root, const DriveId& id,
                         const std::string& folder = "Family Photos",
                         std::optional<std::string> family = std::nullopt) {
    const qor_roles::usb::DriveLayout layout(volume_root / folder);
    EXPECT_TRUE(layout.ensure(sfs).has_value());
    qor_roles::usb::MirrorJson doc;
    doc.family = family.value_or(lib->family_info().family);
    doc.genesis = lib->family_info().genesis;
    doc.drive = id.text();
    doc.name = "Stick";
    doc.created_ms = 1'780'000'000'000;
    doc.created_by = TestFamily::id(f.home).text();
    doc.fs = "ext4";
    nlohmann::ordered_json out;
    to_json(out, doc);
    qor_testkit::write_file(layout.mirror_json, out.dump());
    return layout.root;
  }

  MountInfo volume(const std::string& id, const fs::path& path, bool internal = false) {
    fs::create_directories(path);
    MountInfo v;
    v.id = id;
    v.path = path;
    v.label = id;
    v.file_system = "ext4";
    v.total_bytes = 1'000'000'000;
    v.free_bytes = 600'000'000;
    v.internal = internal;
    return v;
  }

  static const json& item_of(const json& list, const DriveId& id) {
    for (const auto& item : list.at("items"))
      if (item.at("id") == id.text()) return item;
    static const json none;
    return none;
  }

  TestFamily f;
  std::vector<MountInfo> volumes;
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock, 4096);
};

}  // namespace drives_test
