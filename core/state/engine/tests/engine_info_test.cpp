// What the engine tells of itself and of its family, and how full the
// photo folder's disk is, over a real library on a disk of a set size.
#include <gtest/gtest.h>

#include "qor/library/diskguard/reserve.hpp"
#include "status_fixture.hpp"

namespace qor_state::testing {
namespace {

// A volume of a set size whatever the path.
struct FixedSpace final : qor_library::diskguard::SpaceSource {
  qor_library::diskguard::Space size;
  explicit FixedSpace(qor_library::diskguard::Space s) : size(s) {}
  std::string debug() const override { return "FixedSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const std::filesystem::path&) const override {
    return size;
  }
};

TEST_F(StatusTest, TheFamilyKeysComeOnlyWithARunningNodeAndAnOpenLibrary) {
  auto info = state->engine_info();
  for (auto key : {"family_id", "family_name", "this_device"}) EXPECT_FALSE(info.contains(key));
  EXPECT_EQ(info["setup_done"], false);

  family();
  open();
  info = state->engine_info();
  EXPECT_FALSE(info.contains("family_id"));

  node_up();
  info = state->engine_info();
  EXPECT_EQ(info["family_id"], fam->genesis->family().text());
  EXPECT_EQ(info["family_name"], "The Family");
  const bool may_leave = shared->lock()->may_leave();
  EXPECT_EQ(info["this_device"], (json{{"can_leave_family", may_leave},
                                       {"id", home().text()},
                                       {"name", "Kitchen"},
                                       {"role", "photo_home"}}));
  EXPECT_TRUE(state->finish_first_start());
  EXPECT_EQ(state->engine_info()["setup_done"], true);
}

TEST_F(StatusTest, StorageIsThePhotoFoldersDiskWithThePhotosTakenOut) {
  EXPECT_EQ(state->storage().error().status(), 412);

  // A colon is an ordinary character of a folder name here.
  photos = dir.path() / "Photos: 2024";
  space = std::make_shared<FixedSpace>(qor_library::diskguard::Space{1'000'000'000, 400'000'000});
  open();
  add_photos(std::nullopt, 3);  // 3,000 bytes
  auto s = state->storage();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)["drive"], photos.string());
  EXPECT_EQ((*s)["main_folder"], photos.string());
  EXPECT_EQ((*s)["total_bytes"], 1'000'000'000);
  EXPECT_EQ((*s)["free_bytes"], 400'000'000);
  EXPECT_EQ((*s)["photos_bytes"], 3'000);
  EXPECT_EQ((*s)["other_bytes"], 600'000'000 - 3'000);
  // A volume of 1 GB is too small for the full margins: they share half of it.
  const auto margins = qor_library::diskguard::margins_for(1'000'000'000, {});
  EXPECT_EQ((*s)["guard_bytes"], margins.reserve);
  EXPECT_EQ((*s)["resume_bytes"], margins.reserve + margins.resume);
  EXPECT_EQ((*s)["resume_bytes"], 499'999'999);
  EXPECT_EQ((*s)["level"], "low");
}

TEST_F(StatusTest, PhotosOnAnotherVolumeLeaveNoOtherBytes) {
  space = std::make_shared<FixedSpace>(
      qor_library::diskguard::Space{1'000'000'000'000, 1'000'000'000'000 - 2'000});
  open();
  add_photos(std::nullopt, 5);
  auto s = state->storage();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["photos_bytes"], 5'000);
  EXPECT_EQ((*s)["other_bytes"], 0);
  EXPECT_EQ((*s)["level"], "ok");
}

}  // namespace
}  // namespace qor_state::testing
