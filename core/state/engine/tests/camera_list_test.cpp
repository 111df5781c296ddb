// What the page reads of cameras: the speed and time left of an import,
// the example path's date, the known cameras in their order with their
// counts, and which folder a camera opens.
#include <gtest/gtest.h>

#include <cstdio>

#include "camera_fixture.hpp"
#include "qor/album/rows/row.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_state::testing {
namespace {

using camera::SpeedTrack;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;
using qor_record::ids::SourceId;

// Sets each byte to one value, so ids of one type are equal just when their fills are, and they
// sort by fill: id 3 comes before id 9.
template <class Id>
Id id_of(std::uint8_t fill) {
  Id id;
  id.bytes.fill(fill);
  return id;
}

// A sample is a time in milliseconds and the bytes moved by then; averages are in bytes per
// second. Halfway between 0 and 4'000'000 bytes the value is 2'000'000.
TEST(CameraSpeed, ValuesBetweenSamplesAndAverages) {
  SpeedTrack t;
  t.samples = {{0, 0}, {2'000, 4'000'000}};
  EXPECT_EQ(t.value_at(1'000), 2'000'000u);
  EXPECT_EQ(t.value_at(0), 0u);
  // Past the last sample its value holds; the line is not drawn on beyond what was measured.
  EXPECT_EQ(t.value_at(5'000), 4'000'000u);
  // The arguments are now, the window in seconds and the start. Here 4'000'000 bytes over 2 s give
  // 2'000'000 a second; below, the 30 s window is cut at the start, leaving 2'000'000 bytes over 1
  // s.
  EXPECT_EQ(t.average(2'000, 2, 0), 2'000'000u);
  // Reaching back no further than the start; nothing over no time.
  EXPECT_EQ(t.average(2'000, 30, 1'000), 2'000'000u);
  // The start is now, so the span is zero and must not be divided by.
  EXPECT_EQ(t.average(2'000, 2, 2'000), 0u);
  EXPECT_EQ(SpeedTrack{}.value_at(7), 0u);
  // The product is kept exact: bytes near 2^64 times a long span.
  SpeedTrack big;
  // Halfway, 2^62 is multiplied by 32'500 before the division by 65'000. That product is near
  // 2^77, so 64 bits would wrap, and the result would miss 2^61.
  big.samples = {{0, 0}, {65'000, std::uint64_t{1} << 62}};
  EXPECT_EQ(big.value_at(32'500), std::uint64_t{1} << 61);
  // Each of the last 60 seconds; the second that ends now last.
  const auto s = t.series(2'000);
  // Slot 59 covers 1'000 to 2'000 ms and slot 58 covers 0 to 1'000 ms. Slot 57 lies before the
  // first sample, so it is zero.
  EXPECT_EQ(s[59], 2'000'000u);
  EXPECT_EQ(s[58], 2'000'000u);
  EXPECT_EQ(s[57], 0u);
}

// The estimate is the bytes not yet done divided by the speed, rounded down. It is withheld early
// on, after little data, at a crawl, or when it comes to more than a day.
TEST(CameraSpeed, SecondsLeftOnlyWhenTheEstimateMeansSomething) {
  camera::Progress p;
  p.bytes_total = 10'000'000'000'000;
  p.bytes_done = 100'000'000;
  p.new_bytes = 100'000'000;
  // Const matters here: start + 9'999 is then a constant expression, which the braces below accept
  // for the unsigned field. Without it that would be a narrowing error.
  const std::int64_t start = 1'000'000;
  struct Case {
    std::string name;
    std::uint64_t now;
    std::uint64_t moved;
    std::uint64_t speed;
    std::optional<std::uint64_t> left;
  };
  // The refused rows sit right at their limits. With 9'999'900'000'000 bytes left, 115'738'243 a
  // second gives 86'401 s and no answer, 115'739'583 gives exactly 86'400 s, and 200'000'000 gives
  // 49'999.5, rounded down.
  const std::vector<Case> cases{
      {"in the first 10 s", start + 9'999, p.new_bytes, 200'000'000, std::nullopt},
      {"under 64 MiB", start + 20'000, 64 * 1024 * 1024 - 1, 200'000'000, std::nullopt},
      {"under 100 KiB/s", start + 20'000, p.new_bytes, 102'399, std::nullopt},
      {"just over a day", start + 20'000, p.new_bytes, 115'738'243, std::nullopt},
      {"a day", start + 20'000, p.new_bytes, 115'739'583, 86'400},
      {"well on its way", start + 20'000, p.new_bytes, 200'000'000, 49'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only new_bytes differs from row to row; bytes_done stays, so the bytes left are the same in
    // each.
    auto q = p;
    q.new_bytes = c.moved;
    EXPECT_EQ(camera::seconds_left(c.now, start, q, c.speed), c.left);
  }
}

// One hundred reports come 10 ms apart. With a gap of 250 ms, numbers 1, 26, 51 and 76 pass, and
// number 100 passes because all items are done, which makes the five allowed below.
TEST(CameraSpeed, AtMostFourReportsASecondAndAlwaysTheLast) {
  std::uint64_t last = 0;
  int applied = 0;
  camera::Progress p;
  p.items_total = 100;
  bool last_applied = false;
  for (std::uint64_t i = 1; i <= 100; ++i) {
    p.items_done = i;
    const std::uint64_t now = 1'000'000 + i * 10;
    last_applied = camera::progress_due(now, last, p);
    if (last_applied) {
      // The time moves on only when a report passes. Moved at each report, the gap would stay at
      // 10 ms and nothing but the last would get through again.
      last = now;
      ++applied;
    }
  }
  EXPECT_LE(applied, 5);  // one second of reports, and the last
  EXPECT_TRUE(last_applied);
  // A clock that went back counts as no time passed.
  p.items_done = 1;
  // One item of 100 is done, so the rule for the last report cannot let this through. An unsigned
  // 10 - 500 would wrap to a huge gap and wrongly count as due.
  EXPECT_FALSE(camera::progress_due(10, 500, p));
}

// Asks the system's date command for a second opinion; the result is empty when it cannot be run
// or prints nothing. Rounding goes down: -1 ms becomes -1 s, so 1969-12, where plain division
// would give 0 and 1970-01. The smallest int64 must not be passed, as -ms would overflow.
std::string date_u(std::int64_t ms) {
  // floor division for the seconds, as the engine does for the days
  const std::int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::string out;
  if (FILE* p = ::popen(("date -u -d @" + std::to_string(s) + " +%Y-%m").c_str(), "r")) {
    char buf[64];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CameraFolders, YearAndMonthAsDateGivesThem) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "1970-01"},
      {-1, "1969-12"},
      {1'785'456'000'000, "2026-07"},
      {951'782'400'000, "2000-02"},  // 2000-02-29
      {-2'208'988'800'001, "1899-12"},
  };
  for (const auto& [ms, want] : cases) {
    SCOPED_TRACE(ms);
    const auto [year, month] = camera::year_month_of(ms);
    EXPECT_EQ(year + "-" + month, want);
    const auto by_date = date_u(ms);
    // Without an answer from date, the fixed value above still checks the row.
    if (!by_date.empty()) {
      EXPECT_EQ(year + "-" + month, by_date);
    }
  }
  // The ends of the range give a date and no fault.
  const auto [lo_year, lo_month] = camera::year_month_of(std::numeric_limits<std::int64_t>::min());
  const auto [hi_year, hi_month] = camera::year_month_of(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(lo_year.front(), '-');
  // The largest count of milliseconds falls in August of this year, so the year is not cut to four
  // digits, while the month keeps its leading zero.
  EXPECT_EQ(hi_year, "292278994");
  EXPECT_EQ(hi_month, "08");
  EXPECT_EQ(lo_month.size(), 2u);
}

TEST(CameraFolders, OnePersonOpensTheCameraFolderSeveralTheMainOne) {
  const auto cam = id_of<SourceId>(1);
  const auto a = id_of<PersonId>(2), b = id_of<PersonId>(3);
  // Persons are counted once however often they are listed: {a, a} is one person and {a, b, a} is
  // two.
  const std::vector<PersonId> none, one{a, a}, two{a, b, a};
  EXPECT_EQ(camera::camera_target_of(none, cam).error().message(), "the camera has no folder yet");
  const auto single = camera::camera_target_of(one, cam);
  ASSERT_TRUE(single);
  EXPECT_EQ(std::get<CameraFolder>(*single).person, a);
  EXPECT_TRUE(std::holds_alternative<MainFolder>(*camera::camera_target_of(two, cam)));
}

// Of the fresh photos 1, 2 and 3, row a holds one, b and c hold two each, and d none. The later of
// the tied rows, c, wins; photo 9 is not fresh and counts for nobody.
TEST(CameraAlbum, TheRowHoldingMostOfTheNewPhotosALaterOneOnATie) {
  auto row = [](std::string id, std::vector<std::uint8_t> photos) {
    qor_album::rows::AlbumRow r;
    r.id = id;
    r.name = "name " + id;
    for (auto p : photos) r.photos.emplace_back(id_of<Hash32>(p), false);
    return r;
  };
  const std::vector<qor_album::rows::AlbumRow> rows{row("a", {1, 9}), row("b", {1, 2}),
                                                    row("c", {2, 3}), row("d", {9})};
  const std::vector<Hash32> fresh{id_of<Hash32>(1), id_of<Hash32>(2), id_of<Hash32>(3)};
  EXPECT_EQ(camera::camera_album_of(rows, fresh),
            (std::pair<std::string, std::string>{"c", "name c"}));
  // No row holds photo 7. A best count of zero must give no album, not the last row by way of the
  // tie rule.
  const std::vector<Hash32> other{id_of<Hash32>(7)};
  EXPECT_FALSE(camera::camera_album_of(rows, other));
}

// ---- the list and the known cameras over a real family record

class CameraListTest : public CameraStateTest {
 protected:
  void SetUp() override {
    CameraStateTest::SetUp();
    // The optional is filled before it is dereferenced for the node family below.
    shared.emplace(family.record_for(family.id(family.home)));
    state->set_node_family(camera::NodeFamily{*shared, family.home_keys});
  }
  // The name serves as model and folder too. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void add(const SourceId& s, std::string name, std::uint64_t kind, const PersonId& person) {
    qor_record::body::SourceAdded a;
    a.source = s;
    a.name = name;
    a.kind = kind;
    a.model = name;
    a.person = person;
    a.folder = name;
    ASSERT_TRUE(shared->append(*family.home_keys, {a.item()}, *clock));
  }
  qor_net::testfamily::TestFamily family{{.wall_ms = 1'790'000'000'000}};
  std::optional<qor_net::shared::SharedRecord> shared;
};

// Compared by raw bytes, Beta and Kestrel would come before alpha. The two kestrels are equal once
// lower-cased, so id 3 goes before id 9, although it was added later.
TEST_F(CameraListTest, KnownCamerasSortByLowerCasedNameThenId) {
  const auto p = family.person;
  add(id_of<SourceId>(9), "kestrel", 1, p);
  add(id_of<SourceId>(3), "Kestrel", 4, p);
  add(id_of<SourceId>(5), "Beta", 2, p);
  add(id_of<SourceId>(7), "alpha", 1, p);
  const auto known = state->known_cameras_json();
  ASSERT_TRUE(known) << known.error().message();
  std::vector<std::string> order;
  for (const auto& k : (*known)["items"])
    order.push_back(k["name"].get<std::string>() + ":" + k["kind"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"alpha:camera", "Beta:drone", "Kestrel:card",
                                             "kestrel:camera"}));
  const auto& first = (*known)["items"][0];
  EXPECT_EQ(first["person_name"], "Anna");
  EXPECT_EQ(first["items"], 0);  // no library open
  EXPECT_TRUE(first["last_import_ms"].is_null());

  state->set_node_family(std::nullopt);
  // No family is an error of its own, so the page can tell it from a family that has no cameras.
  EXPECT_EQ(state->known_cameras_json().error().status(), 412);
}

TEST_F(CameraListTest, ARecordBeforeItsLookIsACameraWithNoFolder) {
  const auto root = dir.path() / "card";
  fs::create_directories(root / "DCIM");
  // The record goes straight into the hub, not through camera_attach, so no look is started and
  // the state stays "reading" for the checks below.
  state->with_cameras([&](camera::Hub& hub) {
    hub.attach(std::make_shared<qor_media::camera::FolderCard>(
                   root, "mount:x", qor_media::camera::StorageKind::Camera),
               "mount:x");
    return 0;
  });
  const auto list = state->cameras_json();
  const auto& c = list["items"][0];
  EXPECT_EQ(c["name"], "Camera");
  EXPECT_EQ(c["kind"], "camera");
  EXPECT_EQ(c["state"], "reading");
  EXPECT_TRUE(c["serial"].is_null());
  EXPECT_TRUE(c["device_folder"].is_null());
  EXPECT_TRUE(c["main_folder"].is_null());
  EXPECT_TRUE(c["drive"].is_null());
  EXPECT_TRUE(c["example"].is_null());
  // Ignored records are not listed.
  state->with_cameras([](camera::Hub& hub) { return hub.ignore("c1", 1); });
  EXPECT_TRUE(state->cameras_json()["items"].empty());
}

}  // namespace
}  // namespace qor_state::testing
