// The kept count over a real library folder and its photo index.

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/state/phones/library_home.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace phones_test {
namespace {

namespace fs = std::filesystem;

// `n` fills the hash, so each number makes a different photo. The source device is what the kept
// count goes by.
qor_library::index::PhotoRow photo_from(const DeviceId& phone, std::uint8_t n) {
  qor_library::index::PhotoRow row;
  row.hash.bytes.fill(n);
  row.size = 1000;
  row.source_device = phone;
  row.source = qor_library::index::photo_source::kPhone;
  row.media = 1;
  row.mime = "image/jpeg";
  row.original_name = "IMG_0001.JPG";
  row.received_ms = 1'780'000'000'000;
  row.status = qor_library::index::photo_status::kHere;
  return row;
}

// Follows the count through three states: none while the index is being rebuilt, real numbers once
// it is finished, and none again after the library is gone.
TEST(LibraryHome, KeptCountReadsTheIndexAndLetsTheLibraryClose) {
  qor_testkit::TempDir dir("qor-phones-library");
  auto clock = qor_clock::ManualClock::shared();
  const auto sfs = qor_files::SafeFs::make(clock);
  const fs::path folder = dir.path() / "Photos";
  const qor_library::qordir::QorPaths paths(folder);
  fs::create_directories(paths.root);
  const DeviceId me = device(1);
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
  // Has to be on disk before the first open, and names the same device as the config below.
  ASSERT_TRUE(sfs.write_json(paths.family_json, family));

  auto open = [&]() -> std::optional<qor_library::core::Library> {
    qor_library::core::LibraryConfig config;
    config.photo_folder = folder;
    config.engine_version = "test";
    config.clock = clock;
    config.host = "test-host";
    config.device = me;
    config.known = true;
    config.seams.warm_readers = false;
    auto opened = qor_library::core::Library::open_with(std::move(config), {}, false);
    // A fatal assertion can't be used in a lambda that returns a value. The failure is recorded
    // here, and the caller's own `ASSERT_TRUE` stops the test.
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return std::nullopt;
    return std::move(opened->library);
  };

  const DeviceId a = device(0x11);
  const DeviceId b = device(0x22);
  Phones phones;
  {
    // A new index is rebuilt from the folder: no count until that ends.
    auto lib = open();
    ASSERT_TRUE(lib);
    ASSERT_TRUE(lib->rebuilding());
    phones.load(library_home(*lib, sfs));
    EXPECT_FALSE(phones.kept_now(a));
    lib->with_index([&](qor_library::index::Index& ix) {
      ASSERT_TRUE(ix.upsert_photo(photo_from(a, 1)));
      ASSERT_TRUE(ix.upsert_photo(photo_from(a, 2)));
      ASSERT_TRUE(ix.upsert_photo(photo_from(b, 3)));
      // Marks the rebuild as finished, so the second open finds a usable index and does not start
      // over.
      ASSERT_TRUE(ix.set_meta("rebuild_unfinished", "0"));
    });
  }

  std::optional<qor_library::core::Library> lib = open();
  ASSERT_TRUE(lib);
  ASSERT_FALSE(lib->rebuilding());
  const ReportsHome home = library_home(*lib, sfs);
  EXPECT_EQ(home.file, paths.cache / "phone-reports.cbor");
  // Replaces the count function tied to the first library, which no longer exists.
  phones.load(home);
  EXPECT_EQ(phones.kept_now(a), 2u);
  EXPECT_EQ(phones.kept_now(b), 1u);
  // A phone with no photos counts as zero. An empty result is kept for when the index can't
  // answer.
  EXPECT_EQ(phones.kept_now(device(0x33)), 0u);

  lib.reset();
  // `phones` still holds the count function, yet the library is gone: the function must not keep
  // it alive, and answers with nothing instead of reading a closed index.
  EXPECT_FALSE(phones.kept_now(a));
}

}  // namespace
}  // namespace phones_test
