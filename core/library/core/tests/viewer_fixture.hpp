/*
 * Opens each test's library as a Viewer and builds items for it. SetUp writes the family with the
 * viewer role before reopen_viewer opens the library, so the library in use is one opened after
 * that change. reopen_viewer can run again at any point and picks up the current seams.
 */
#pragma once
// A Viewer computer's library in a fixed time zone, with catalogue items as
// the Photo home sends them.

#include <string>

#include "qor/library/core/viewer.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/media/metadata/zone.hpp"
#include "rows.hpp"
#include "store_fixture.hpp"

namespace library_test {

namespace viewer = qor_library::core::viewer;
namespace replica = qor_library::replica;

// Two hours east of UTC at every moment.
class FixedZone final : public qor_media::metadata::ZoneRules {
 public:
  std::string debug() const override { return "FixedZone(+120)"; }
  std::int32_t offset_at_utc(std::int64_t) const override { return 120; }
  std::int32_t offset_at_local(std::int64_t) const override { return 120; }
};

class ViewerTest : public StoreTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto family = family_of(me);
    family.role = "viewer";
    write_family(family);
    reopen_viewer();
  }

  void reopen_viewer() {
    // The old library is closed before another is opened with the same configuration.
    lib.reset();
    auto c = config();
    c.zone = std::make_shared<const FixedZone>();
    c.seams = seams;
    c.space = std::make_shared<RoomySpace>();
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  static replica::ReplicaItem item(std::uint8_t fill, std::string rel_path = "Anna/2023/a.jpg") {
    replica::ReplicaItem it;
    it.hash = hash_of(fill);
    it.size = 1000u + fill;
    it.rel_path = std::move(rel_path);
    it.person = person(2);
    it.source_device = device(9);
    // Read as UTC this is 14 November 2023, 22:13:20. The item's own offset of 60 minutes gives
    // 23:13:20 that day, but FixedZone's 120 gives 00:13:20 on the 15th, so using the wrong offset
    // changes the date.
    it.capture_ms = 1'700'000'000'000;
    it.capture_offset_min = 60;
    it.media = 1;
    it.previews = 1;
    it.width = 4032;
    it.height = 3024;
    it.mtime_ms = 1'690'000'000'000;
    return it;
  }

  std::optional<std::string> meta(std::string_view key) {
    return lib->with_index([&](ix::Index& i) { return i.meta(key); }).value();
  }
  std::optional<ix::ViewerEntry> entry(const Hash32& h) {
    return lib->with_index([&](ix::Index& i) { return i.viewer_entry(h); }).value();
  }

  LibrarySeams seams;
};

}  // namespace library_test
