// One Mirror computer as the backup list shows it: its state word, its
// age and what it still lacks.

#include "home_fixture.hpp"

namespace computer_mirror_test {
namespace {

// One day in milliseconds, 24 x 3'600 x 1'000; the ages below are built from it.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'780'000'000'000;

// With no status nothing counts as copied, so the whole library of 123'456 bytes is pending. If
// the library's size is unknown as well, the pending bytes are null and not zero.
TEST(MirrorItem, WithoutAStatusTheFirstCopyIsNeededOverADirectPath) {
  SeenView view;
  const DeviceId d = device(0x31);
  const json item = mirror_item(d, "Attic", std::nullopt, kNow, 14, view, 123'456);
  EXPECT_EQ(item, json::parse(R"({
      "id": ")" + d.text() + R"(", "kind": "computer", "name": "Attic", "place_note": null,
      "online": null, "off_since_ms": null, "state": "first_copy_needed", "copying": null,
      "pending_bytes": 123456, "last_complete_ms": null, "age_days": null,
      "photo_count": null, "photos_bytes": null, "first_copy_done": false,
      "path_needed": "direct"})"));
  EXPECT_EQ(mirror_item(d, "", std::nullopt, kNow, 14, view, std::nullopt)["pending_bytes"],
            nullptr);
}

// The copy is old only when its whole days exceed the 14 warning days. One millisecond short of 15
// days still rounds down to 14 and stays up to date.
TEST(MirrorItem, AgeInWholeDaysAgainstTheWarningDays) {
  struct Case {
    std::uint64_t age_ms;
    const char* state;
    std::uint64_t days;
  };
  const Case cases[] = {
      {15 * kDay, "old", 15},
      {14 * kDay, "up_to_date", 14},
      {15 * kDay - 1, "up_to_date", 14},
      {0, "up_to_date", 0},
  };
  for (const auto& c : cases) {
    const RecordedStatus st{kNow - c.age_ms, 5, 1000};
    const json item = mirror_item(device(1), "M", st, kNow, 14, SeenView{}, 4000);
    EXPECT_EQ(item["state"], c.state) << c.age_ms;
    EXPECT_EQ(item["age_days"], c.days) << c.age_ms;
    // The library's 4'000 bytes less the 1'000 in the recorded copy.
    EXPECT_EQ(item["pending_bytes"], 3000) << c.age_ms;
    EXPECT_EQ(item["first_copy_done"], true);
    EXPECT_EQ(item["path_needed"], "any");
    EXPECT_EQ(item["photo_count"], 5);
    EXPECT_EQ(item["photos_bytes"], 1000);
  }
  // A copy completed "later" than now is 0 days old; a library smaller than
  // the copy lacks nothing.
  const json ahead =
      mirror_item(device(1), "M", RecordedStatus{kNow + kDay, 5, 1000}, kNow, 14, SeenView{}, 10);
  EXPECT_EQ(ahead["age_days"], 0);
  EXPECT_EQ(ahead["pending_bytes"], 0);
}

TEST(MirrorItem, ACopyInHandShowsItsProgress) {
  SeenView view;
  view.online = true;
  view.paused_by_guard = true;
  view.progress = CopyProgress{7, 5000, 9, 300, 2, 120};
  view.total_bytes = 900;
  // Copying wins over the guard's pause, which is set here too. The pending bytes come from the
  // running copy, 900 - 120 = 780, and not from library less recorded copy, which would be 900.
  const json item = mirror_item(device(1), "M", RecordedStatus{kNow, 5, 100}, kNow, 14, view, 1000);
  EXPECT_EQ(item["state"], "copying");
  EXPECT_EQ(item["copying"],
            json({{"photos", 9}, {"copied", 2}, {"bytes", 900}, {"copied_bytes", 120}}));
  EXPECT_EQ(item["pending_bytes"], 780);
  EXPECT_EQ(item["online"], true);
}

// An unknown online state counts like being online: only a Mirror known to be off hides the pause
// and falls back to the state its record gives.
TEST(MirrorItem, GuardPauseShowsUnlessTheMirrorIsOff) {
  SeenView view;
  view.paused_by_guard = true;
  for (auto [online, state] : {std::pair<std::optional<bool>, const char*>{true, "paused_by_guard"},
                               {std::nullopt, "paused_by_guard"},
                               {false, "first_copy_needed"}}) {
    view.online = online;
    EXPECT_EQ(mirror_item(device(1), "M", std::nullopt, kNow, 14, view, 0)["state"], state);
  }
}

// Here 5'000 bytes are listed and 300 asked. The listed bytes are cut to the lack, giving 900, but
// never below what was asked, so a lack of 100 or 0 still gives 300. With the lack unknown nothing
// is cut.
TEST(CopyTotal, AskedOrListedBoundedByTheLack) {
  const CopyProgress p{1, 5000, 1, 300, 0, 0};
  EXPECT_EQ(copy_total(p, 900), 900u);
  EXPECT_EQ(copy_total(p, std::nullopt), 5000u);
  EXPECT_EQ(copy_total(p, 100), 300u);
  EXPECT_EQ(copy_total(p, 0), 300u);
}

}  // namespace
}  // namespace computer_mirror_test
