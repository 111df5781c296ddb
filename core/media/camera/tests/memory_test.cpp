/*
 * Checks three parts of the camera code without a real card or library. Aliases go through files
 * in a fresh temporary folder, written both by learn_camera_alias and by hand, and are read back
 * by folder path. The junk check sees only file names. Planning gets made-up items, a fake library
 * answering from a map and, in one step, a Seen that links items to hashes; its result is a list
 * of indices into the items.
 */
#include <gtest/gtest.h>

#include "card_files.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/media/camera/memory.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::camera {
namespace {

namespace fs = std::filesystem;
using testing::put;

SourceId source_of(std::uint8_t b) {
  SourceId s;
  s.bytes.fill(b);
  return s;
}

TEST(CameraAliases, TheFirstRememberedKeyDecides) {
  qor_testkit::TempDir dir{"qor-camalias"};
  const auto fs = qor_files::SafeFs::make(qor_clock::ManualClock::shared());
  const SourceId a = source_of(1), b = source_of(2);

  // Nothing has been learned in this folder yet, so the lookup must give none.
  EXPECT_FALSE(camera_alias(dir.path(), {"x|1"}));
  learn_camera_alias(fs, dir.path(), a, {"x|1", "y|2"});
  // An unknown key is passed over: "z|3" has no entry, so "y|2" decides.
  EXPECT_EQ(camera_alias(dir.path(), {"z|3", "y|2"}), a);
  // A key learned for another source moves to it.
  learn_camera_alias(fs, dir.path(), b, {"y|2"});
  EXPECT_EQ(camera_alias(dir.path(), {"y|2", "x|1"}), b);
  // Only "y|2" moved to b; the other key learned for a stays with a.
  EXPECT_EQ(camera_alias(dir.path(), {"x|1"}), a);

  // A broken value for the first key gives none, though the second is good.
  put(camera_aliases_path(dir.path()), "{\"a|\": \"not a source\", \"b|\": \"" + b.text() + "\"}");
  EXPECT_FALSE(camera_alias(dir.path(), {"a|", "b|"}));
  EXPECT_EQ(camera_alias(dir.path(), {"b|", "a|"}), b);

  // An unusable file reads as no aliases at all. With "k" given twice neither value wins; the
  // whole object is dropped.
  for (const std::string garbage : {"", "[1]", "{\"k\": 1, \"k\": 2}", "\xff{"}) {
    put(camera_aliases_path(dir.path()), garbage);
    EXPECT_TRUE(camera_aliases(dir.path()).empty()) << garbage;
  }
}

TEST(CameraJunk, ScreenCapturesByName) {
  for (const auto* name : {"Screenshot 2024-01-01.png", "Screen Shot 1.PNG", "screen_shot.jpg",
                           "ScreenRecord-1.mp4", "Screen Recording 2.mov"}) {
    EXPECT_TRUE(looks_like_junk(name)) << name;
  }
  // The name has to begin with the pattern: "my screenshot.png" has it too late, and "screens.jpg"
  // breaks off before it is complete.
  for (const auto* name : {"IMG_0001.JPG", "my screenshot.png", "screens.jpg"}) {
    EXPECT_FALSE(looks_like_junk(name)) << name;
  }
}

class KnownHashes final : public CameraLibrary {
 public:
  // Keeps two answers apart: an error means the library could not be asked, while an empty
  // optional means it has no photo with this hash.
  std::expected<std::optional<std::uint8_t>, IndexError> photo_status(const Hash32& hash) override {
    if (fail) return std::unexpected(IndexError(IndexError::Sqlite{1, "broken"}));
    const auto it = status.find(hash);
    if (it == status.end()) return std::nullopt;
    return it->second;
  }
  std::expected<StoreResult, IndexError> store_from(qor_library::incoming::Finished,
                                                    const CameraTarget&) override {
    return std::unexpected(IndexError(IndexError::Invalid{"not here"}));
  }
  std::map<Hash32, std::uint8_t> status;
  bool fail = false;
};

// Passing std::nullopt as mtime, or 0 as size, makes an item without a key.
CardItem item(std::string folder, std::string name, std::uint64_t size,
              std::optional<std::int64_t> mtime = 1000) {
  CardItem c;
  c.folder = std::move(folder);
  c.name = std::move(name);
  c.path = "/card/" + c.folder + "/" + c.name;
  c.size = size;
  c.modified_ms = mtime;
  return c;
}

TEST(CameraPlanning, LeavesOutWhatTheLibraryHasAndSortsShotsTogether) {
  const std::vector<CardItem> items = {
      item("DCIM/101", "b.jpg", 5),
      item("DCIM/100", "IMG_2.JPG", 10),
      item("DCIM/100", "img_2.cr2", 30),
      item("DCIM/100", "notes.txt", 7),
      item("DCIM/100", "Screenshot 1.png", 2),
      item("DCIM/100", "clip.mp4", 100),
      item("DCIM/100", "zero.jpg", 0),
      item("DCIM/100", "a.jpg", 4, std::nullopt),
  };
  KnownHashes lib;
  auto plan = plan_camera_import(lib, items, nullptr, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->total_items, 7u);
  // Folder comes first, then the name without regard to case. By plain bytes "IMG_2.JPG" would
  // precede "a.jpg" and be parted from "img_2.cr2".
  EXPECT_EQ(plan->items, (std::vector<std::size_t>{7, 5, 2, 1, 4, 6, 0}));
  EXPECT_EQ(plan->new_videos, 1u);
  EXPECT_EQ(plan->new_photos, 6u);
  // 5 + 10 + 30 + 2 + 100 + 0 + 4; the 7 bytes of notes.txt are not counted.
  EXPECT_EQ(plan->new_bytes, 151u);

  plan = plan_camera_import(lib, items, nullptr, true);
  EXPECT_EQ(plan->total_items, 7u);
  EXPECT_EQ(plan->items.size(), 6u);

  // Remembered items the library has a photo for (of any status) are left
  // out; items without a key are always planned.
  Seen seen;
  Hash32 h1, h2, h3;
  h1.bytes[0] = 1, h2.bytes[0] = 2, h3.bytes[0] = 3;
  seen.note(items[0], h1);
  seen.note(items[1], h2);
  seen.note(items[2], h3);
  seen.note(items[6], h1);
  lib.status = {{h1, kPhotoHere}, {h2, kPhotoDeletedHere}};
  plan = plan_camera_import(lib, items, &seen, false);
  // Item 0 goes because of h1 and item 1 because of h2, deleted or not. Item 2 stays since the
  // library does not know h3, and item 6 stays because its size of 0 gives it no key.
  EXPECT_EQ(plan->items, (std::vector<std::size_t>{7, 5, 2, 4, 6}));

  lib.fail = true;
  // A library error fails the whole plan instead of passing the items off as new.
  EXPECT_FALSE(plan_camera_import(lib, items, &seen, false));
}

}  // namespace
}  // namespace qor_media::camera
