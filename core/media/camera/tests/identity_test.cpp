/*
 * Checks how identify() works out a camera's name, serial number and matching keys from the tags
 * in its photos and those the device reports over the cable. IdentityTest builds a real folder
 * card: ffmpeg makes one base JPEG, exiftool tags copies of it, and identity() lists the card and
 * identifies it. The Identify tests use storages defined in place that count opens or block in
 * them, which shows the order of sampling, the limit on opens and the end after a stall.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "card_files.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/media/camera/guarded.hpp"
#include "qor/media/camera/identity.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::camera {
namespace {

namespace fs = std::filesystem;

// A card of one JPEG tagged by exiftool (and a video), under `dir`.
class IdentityTest : public ::testing::Test {
 protected:
  // The base photo is made once for the suite and copied by tagged(), so a test can change its
  // copies without touching another's. base_ is a plain pointer, freed in TearDownTestSuite().
  static void SetUpTestSuite() {
    base_ = new qor_testkit::TempDir("qor-camera-id");
    const auto made =
        qor_testkit::run_command("cd '" + base_->str() +
                                 "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x48 "
                                 "-frames:v 1 base.jpg");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() { delete base_; }

  // Writes a tagged copy of the base photo as `name` in DCIM/100TEST.
  fs::path tagged(const std::string& name, const std::string& make, const std::string& model,
                  const std::string& serial, long mtime = 1'700'000'000) {
    const fs::path out = dir_.path() / "DCIM" / "100TEST" / name;
    fs::create_directories(out.parent_path());
    // copy_file throws when the target exists, so a name can be used once per test unless DCIM is
    // removed in between.
    fs::copy_file(base_->path() / "base.jpg", out);
    std::string cmd = "exiftool -q -overwrite_original";
    // The values land between single quotes in a shell command and so must hold no single quote.
    // An empty value leaves its tag out altogether.
    if (!make.empty()) cmd += " '-Make=" + make + "'";
    if (!model.empty()) cmd += " '-Model=" + model + "'";
    if (!serial.empty()) cmd += " '-SerialNumber=" + serial + "'";
    const auto r = qor_testkit::run_command(cmd + " '" + out.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Set last, because exiftool rewrites the file and would leave the present time on it.
    testing::set_mtime(out, mtime);
    return out;
  }

  Identity identity(DeviceTags tags = {}) {
    // The tags passed in stand for what the device says over the cable; by default there are none
    // and the photos alone decide.
    const auto card = std::make_shared<FolderCard>(
        FolderCard(dir_.path(), "usb", StorageKind::Camera).with_tags(std::move(tags)));
    const auto items = card->list();
    EXPECT_TRUE(items);
    return identify(card, *items, qor_clock::SystemClock::shared());
  }

  static qor_testkit::TempDir* base_;
  qor_testkit::TempDir dir_{"qor-camera-card"};
};
qor_testkit::TempDir* IdentityTest::base_ = nullptr;

TEST(ModelName, JoinsTheMakeOnlyWhenTheModelLacksIt) {
  EXPECT_EQ(model_name("Canon", "Canon EOS R6"), "Canon EOS R6");
  // The whole make is not part of this model, yet the shared first word is enough to keep it from
  // being put in front.
  EXPECT_EQ(model_name("NIKON CORPORATION", "NIKON Z 6"), "NIKON Z 6");
  EXPECT_EQ(model_name("FUJIFILM", "X-T4"), "FUJIFILM X-T4");
  EXPECT_EQ(model_name(std::nullopt, " X-T4 "), "X-T4");
  // A make of blanks counts as no make, whereas a blank model gives no name at all, even with a
  // good make.
  EXPECT_EQ(model_name("  ", "X-T4"), "X-T4");
  EXPECT_EQ(model_name("Canon", "  "), std::nullopt);
  EXPECT_EQ(model_name("Canon", std::nullopt), std::nullopt);
  EXPECT_EQ(loose("Canon EOS R6"), "canoneosr6");
  EXPECT_EQ(loose("canon eos-r6"), "canoneosr6");
  // Case is folded beyond ASCII (ß becomes ss) and the spaces go, but the full-width digit stays
  // as it is: no compatibility normalisation takes place.
  EXPECT_EQ(loose("Ⅻ Straße ５"), "ⅻstrasse５");
}

TEST_F(IdentityTest, NamesFromThePhotos) {
  struct Case {
    std::string make, model, serial, name;
  };
  const Case cases[] = {{"Canon", "Canon EOS R6", "0123-4567 89", "Canon EOS R6"},
                        {"NIKON CORPORATION", "NIKON Z 6", "3001234", "NIKON Z 6"},
                        {"FUJIFILM", "X-T4", "", "FUJIFILM X-T4"}};
  for (const auto& c : cases) {
    // The cases share one card directory and one file name, so the previous photo has to go first.
    fs::remove_all(dir_.path() / "DCIM");
    tagged("IMG_0001.JPG", c.make, c.model, c.serial);
    const Identity id = identity();
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.make, c.make);
    EXPECT_FALSE(id.cable_name);
    if (c.serial.empty()) {
      EXPECT_FALSE(id.serial);
      EXPECT_TRUE(id.alias_keys().empty());
      // Without a serial on either side the name alone is enough for same_as(), but there is no
      // alias key, since a key needs a serial.
      EXPECT_TRUE(id.same_as(c.name, std::nullopt));
    } else {
      EXPECT_EQ(id.serial, c.serial);
      EXPECT_TRUE(id.same_as(c.name, c.serial));
      // Once the camera has a serial, a record without one is not taken for the same camera.
      EXPECT_FALSE(id.same_as(c.name, std::nullopt));
    }
  }
  fs::remove_all(dir_.path() / "DCIM");
  tagged("IMG_0001.JPG", "Canon", "Canon EOS R6", "0123-4567 89");
  // A key is the loose name, a bar and the loose serial: "0123-4567 89" loses its dash and space
  // and becomes 0123456789.
  EXPECT_EQ(identity().alias_keys(), std::vector<std::string>{"canoneosr6|0123456789"});
}

TEST_F(IdentityTest, TheNewestPhotoNamesTheCameraAndAnotherGivesTheSerial) {
  // The older photo is of another model. Its serial is still used, because the newest photo has
  // none: name and serial are looked up separately.
  tagged("IMG_0001.JPG", "Canon", "Canon EOS 5D", "OLD1", 1'600'000'000);
  tagged("IMG_0002.JPG", "Canon", "Canon EOS R6", "", 1'700'000'000);
  const Identity id = identity();
  EXPECT_EQ(id.name, "Canon EOS R6");
  EXPECT_EQ(id.serial, "OLD1");
}

TEST_F(IdentityTest, VideosOnlyTakeTheDevicesName) {
  testing::put(dir_.path() / "DCIM" / "MVI_0001.MOV");
  const Identity bare = identity();
  EXPECT_EQ(bare.name, "Camera");
  EXPECT_FALSE(bare.serial);
  EXPECT_TRUE(bare.alias_keys().empty());
  // "Camera" is the fallback name, so it identifies nothing: two nameless cameras must not be
  // taken for one, even when the names are equal.
  EXPECT_FALSE(bare.same_as("Camera", std::nullopt));
  EXPECT_FALSE(bare.same_as("camera", std::nullopt));

  // With no photo to read, the cable's model and serial become the main name and serial, and they
  // form the key as a photo's would.
  const Identity named = identity({.model = "PowerShot G7", .serial = "9F00AA"});
  EXPECT_EQ(named.name, "PowerShot G7");
  EXPECT_EQ(named.serial, "9F00AA");
  EXPECT_FALSE(named.cable_name);  // the cable is the name already
  EXPECT_EQ(named.alias_keys(), std::vector<std::string>{"powershotg7|9f00aa"});

  const Identity no_serial = identity({.model = "PowerShot G7"});
  EXPECT_EQ(no_serial.name, "PowerShot G7");
  EXPECT_TRUE(no_serial.alias_keys().empty());
}

TEST_F(IdentityTest, TheCableAddsOnlyWhatThePhotosLack) {
  tagged("IMG_0001.JPG", "Canon", "Canon EOS R6", "ABC123");

  // The cable's pair differs from the photo's in a dash and in letter case. Compared loosely they
  // are equal, so no cable name is kept, and cable_agrees stays false as there is no second name
  // to agree.
  const Identity same = identity({.model = "Canon EOS-R6", .serial = "abc123"});
  EXPECT_FALSE(same.cable_name);
  EXPECT_FALSE(same.cable_agrees);

  // Same model but another serial: the cable's pair is kept beside the photo's, and as the models
  // agree, both may be learned.
  const Identity other_serial = identity({.model = "Canon EOS R6", .serial = "0312A"});
  ASSERT_TRUE(other_serial.cable_name);
  EXPECT_EQ(other_serial.cable_serial, "0312A");
  EXPECT_TRUE(other_serial.cable_agrees);
  EXPECT_EQ(other_serial.alias_keys(),
            (std::vector<std::string>{"canoneosr6|abc123", "canoneosr6|0312a"}));
  EXPECT_EQ(other_serial.learn_keys(), other_serial.alias_keys());
  EXPECT_EQ(other_serial.learn_names().size(), 2u);
  EXPECT_TRUE(other_serial.matches_remembered("Canon EOS R6", "0312a"));
  // same_as() compares with the photo's pair alone, whereas shows() and matches_remembered() take
  // the cable's pair too and overlook case and dashes.
  EXPECT_FALSE(other_serial.same_as("Canon EOS R6", "0312A"));
  EXPECT_TRUE(other_serial.shows("canon eos-r6", "0312A"));

  const Identity prefix = identity({.model = "Canon Digital Camera", .serial = "77QQ"});
  EXPECT_TRUE(prefix.cable_agrees);  // begins with the make

  const Identity unrelated = identity({.model = "Phone Bridge", .serial = "77QQ"});
  ASSERT_TRUE(unrelated.cable_name);
  EXPECT_FALSE(unrelated.cable_agrees);
  // A cable name that does not fit the photos still helps to find a known camera, so it is among
  // the alias keys. It is left out of learn_keys() and learn_names(), so a bridge device's serial
  // is not tied to this camera.
  EXPECT_EQ(unrelated.alias_keys(),
            (std::vector<std::string>{"canoneosr6|abc123", "phonebridge|77qq"}));
  EXPECT_EQ(unrelated.learn_keys(), std::vector<std::string>{"canoneosr6|abc123"});
  EXPECT_EQ(unrelated.names().size(), 2u);
  EXPECT_EQ(unrelated.learn_names(), (std::vector<NamePair>{{"Canon EOS R6", "ABC123"}}));
  EXPECT_TRUE(unrelated.matches_remembered("Phone Bridge", "77qq"));
  // The cable's name without its serial is not enough for a match.
  EXPECT_FALSE(unrelated.matches_remembered("Phone Bridge", std::nullopt));
}

TEST(Identify, SamplesNewestPhotosFirstAndAtMostTwelve) {
  std::vector<CardItem> items;
  const auto add = [&](std::string name, std::optional<std::int64_t> ms) {
    // Designated initialisers run in member order, so .path is built from name before .name moves
    // it away.
    items.push_back({.modified_ms = ms,
                     .path = "/c/DCIM/" + name,
                     .name = std::move(name),
                     .folder = "DCIM",
                     .size = 1});
  };
  add("A.CR3", 5);
  add("A.JPG", 5);
  add("B.JPG", 5);
  add("OLD.JPG", 1);
  add("NOTIME.JPG", std::nullopt);
  // The video and the thumbnail have the latest time, 9, and must still be missing from the order.
  add("NEW.MOV", 9);
  add("C.THM", 9);
  std::vector<std::string> order;
  for (const auto* i : sample_order(items)) order.push_back(i->name);
  // Three items share the time 5 and come out as B.JPG, A.JPG, A.CR3. The item without a time goes
  // last, behind the oldest dated one.
  EXPECT_EQ(order, (std::vector<std::string>{"B.JPG", "A.JPG", "A.CR3", "OLD.JPG", "NOTIME.JPG"}));

  // A storage that counts opens and never answers with bytes.
  struct Counting final : CameraStorage {
    mutable std::atomic<int> opens = 0;
    std::string debug() const override { return "Counting"; }
    std::string connection() const override { return ""; }
    StorageKind kind() const override { return StorageKind::Card; }
    DeviceTags device_tags() const override { return {}; }
    std::expected<std::vector<CardItem>, CameraError> list() const override { return {}; }
    std::expected<std::unique_ptr<ItemReader>, CameraError> open(const CardItem&) const override {
      ++opens;
      return std::unexpected(CameraError(IoKind::Other, "no"));
    }
    bool is_present() const override { return true; }
  };
  const auto counting = std::make_shared<Counting>();
  items.clear();
  // Each open fails with an error, and a failed open counts towards the limit: 30 photos give 12
  // opens, not 30. Unlike a stall, an error does not end the sampling.
  for (int i = 0; i < 30; ++i) add("P" + std::to_string(i) + ".JPG", i);
  const Identity id = identify(counting, items, qor_clock::ManualClock::shared());
  EXPECT_EQ(counting->opens, 12);
  EXPECT_EQ(id.name, "Camera");
}

TEST(Identify, ACameraThatHangsIsLeftAfterOneStall) {
  // Every open hangs until the test ends, as on a camera that stopped
  // answering with its volume still mounted.
  struct Hanging final : CameraStorage {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable int opens = 0;
    bool released = false;
    std::string debug() const override { return "Hanging"; }
    std::string connection() const override { return ""; }
    StorageKind kind() const override { return StorageKind::Camera; }
    DeviceTags device_tags() const override {
      return {.make = {}, .model = "EOS", .serial = "A1B2"};
    }
    std::expected<std::vector<CardItem>, CameraError> list() const override { return {}; }
    // Blocks inside open() itself, not in a later read, so the time limit has to cover the open as
    // well.
    std::expected<std::unique_ptr<ItemReader>, CameraError> open(const CardItem&) const override {
      std::unique_lock lock(mu);
      ++opens;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return std::unexpected(CameraError(IoKind::Other, "gone"));
    }
    bool is_present() const override { return true; }
  };
  const auto hanging = std::make_shared<Hanging>();
  std::vector<CardItem> items;
  for (int i = 0; i < 5; ++i) {
    items.push_back({.modified_ms = i,
                     .path = "/c/DCIM/P" + std::to_string(i) + ".JPG",
                     .name = "P" + std::to_string(i) + ".JPG",
                     .folder = "DCIM",
                     .size = 1});
  }
  auto clock = qor_clock::ManualClock::shared();
  auto done = std::async(std::launch::async, [&] { return identify(hanging, items, clock); });
  {
    std::unique_lock lock(hanging->mu);
    // The clock must not move before the open has begun, or a slow thread start could pass for the
    // stall.
    hanging->cv.wait(lock, [&] { return hanging->opens == 1; });
  }
  // identify() may set its deadline after an advance, so the clock is moved by a whole limit until
  // the result is there.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    clock->advance(std::chrono::milliseconds(stall_ms()));
  }
  const Identity id = done.get();
  // The device's tags need no photo, so they still give the name and serial.
  EXPECT_EQ(id.name, "EOS");
  EXPECT_EQ(id.serial, "A1B2");
  {
    std::lock_guard lock(hanging->mu);
    // Five photos were offered. After the first stall the others are not tried, which would cost
    // one full limit apiece.
    EXPECT_EQ(hanging->opens, 1);
    // The thread that opened the photo is still waiting here, although identify() has returned;
    // without this it would wait for ever.
    hanging->released = true;
  }
  hanging->cv.notify_all();
}

}  // namespace
}  // namespace qor_media::camera
