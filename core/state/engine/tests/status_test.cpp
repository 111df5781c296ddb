// The status summary over a real library and a real family record, and
// the waiting card's rules.
#include <gtest/gtest.h>

#include <limits>

#include "qor/api/jobs/jobs.hpp"
#include "status_fixture.hpp"

namespace qor_state::testing {
namespace {

using phone_waiting_card::phone_waiting_item;

// The largest count, used to show that sums stop at the top of the range instead of wrapping round
// to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Keeps the order and the duplicates of the attention list, so a comparison with its result checks
// which cards came, how many and in what order. The status must hold "attention", since `[]` on a
// const json may not be asked for a key that is absent.
json kinds(const json& status) {
  json out = json::array();
  for (const auto& a : status["attention"]) out.push_back(a["kind"]);
  return out;
}

// Calls `phone_waiting_item` directly, without an engine. The base phone is offline, has photos
// waiting and a last backup exactly 259'200'000 ms (3 x 86'400'000) old, so it just earns a card;
// each case then changes one thing.
TEST(PhoneWaitingCard, ComesForAnOfflinePhoneWhoseLastBackupIsThreeDaysOld) {
  const std::int64_t now = 1'800'000'000'000;
  PhoneNumber base;
  base.device_id.bytes.fill(9);
  base.platform = 1;
  base.last_backup_ms = now - 259'200'000;
  // The permission cases write through `p.stats->`, so the statistics have to exist before a case
  // runs.
  base.stats.emplace();

  struct Case {
    std::string_view what;
    std::function<void(PhoneNumber&, std::uint64_t&)> change;
    std::optional<std::string_view> cause;  // none: no card
  } cases[] = {
      {"three days exactly", [](PhoneNumber&, std::uint64_t&) {}, "unknown"},
      {"a millisecond short",
       [&](PhoneNumber& p, std::uint64_t&) { p.last_backup_ms = now - 259'199'999; },
       {}},
      {"an iPhone", [](PhoneNumber& p, std::uint64_t&) { p.platform = 2; }, "not_opened"},
      {"an odd platform", [](PhoneNumber& p, std::uint64_t&) { p.platform = 200; }, "unknown"},
      {"no platform", [](PhoneNumber& p, std::uint64_t&) { p.platform.reset(); }, "unknown"},
      {"no statistics", [](PhoneNumber& p, std::uint64_t&) { p.stats.reset(); }, "unknown"},
      {"online", [](PhoneNumber& p, std::uint64_t&) { p.online = true; }, {}},
      {"nothing waiting", [](PhoneNumber&, std::uint64_t& w) { w = 0; }, {}},
      {"no last backup", [](PhoneNumber& p, std::uint64_t&) { p.last_backup_ms.reset(); }, {}},
      {"some photos hidden", [](PhoneNumber& p, std::uint64_t&) { p.stats->permission = 2; }, {}},
      {"no photos allowed", [](PhoneNumber& p, std::uint64_t&) { p.stats->permission = 3; }, {}},
      {"a backup from the far past",
       [](PhoneNumber& p, std::uint64_t&) {
         // Subtracting this value from `now` does not fit in a signed 64-bit number, so the age
         // has to be judged without that plain subtraction. The case after it covers the other
         // end: a backup 5 ms ahead must not count as an old one.
         p.last_backup_ms = std::numeric_limits<std::int64_t>::min();
       },
       "unknown"},
      {"a backup in the future",
       [&](PhoneNumber& p, std::uint64_t&) { p.last_backup_ms = now + 5; },
       {}},
  };
  // Every case starts from a fresh copy of the base and 3 waiting photos, so no change leaks into
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneNumber p = base;
    std::uint64_t waiting = 3;
    c.change(p, waiting);
    auto item = phone_waiting_item(p, waiting, now);
    if (!c.cause) {
      EXPECT_FALSE(item) << *item;
      continue;
    }
    ASSERT_TRUE(item);
    // The whole object is compared, so an extra key would fail too. Reading `*p.last_backup_ms` is
    // fine here because the case that resets it expects no card and has already left the loop.
    EXPECT_EQ(*item, (json{{"kind", "phone_waiting"},
                           {"device_id", p.device_id.text()},
                           {"waiting", waiting},
                           {"last_backup_ms", *p.last_backup_ms},
                           {"likely_cause", *c.cause}}));
  }
}

// The expected values follow one rule: take the photos stored since the report (`here -
// at_report`) off the reported figure, stop at 0, and never exceed what the statistics say now. In
// the first row 13 - 10 = 3 and 7 - 3 = 4. In the sixth 7 - 3 = 4 too, but the statistics are
// already down to 1 + 0, so 1 wins.
TEST(PhoneNumberWaiting, TakesOffWhatWasStoredSinceTheReport) {
  struct Case {
    std::uint64_t to_copy;
    std::optional<std::uint64_t> not_looked_at;
    std::uint64_t reported;
    std::optional<std::uint64_t> here;
    std::optional<std::uint64_t> at_report;
    std::uint64_t waiting;
  } cases[] = {
      {5, 2, 7, 13, 10, 4},
      {5, {}, 5, 13, 10, 2},
      {5, 2, 7, {}, 10, 7},                // totals unknown: the report as it came
      {5, 2, 7, 13, {}, 7},                // no count at the report
      {5, 2, 7, 8, 10, 7},                 // fewer here than at the report
      {1, 0, 7, 13, 10, 1},                // the running backup took more off
      {5, 2, 7, 1'000, 10, 0},             // more stored than were waiting
      {kMax, kMax, kMax, 3, 1, kMax - 2},  // saturated sums
  };
  for (const auto& c : cases) {
    PhoneNumber p;
    p.stats.emplace();
    p.stats->to_copy = c.to_copy;
    p.stats->not_looked_at = c.not_looked_at;
    p.reported_waiting = c.reported;
    p.stored_here = c.here;
    p.stored_at_report = c.at_report;
    EXPECT_EQ(p.waiting(), c.waiting) << c.to_copy << " " << c.reported;
  }
  // With no statistics there is no report to work from, and the result has to test false.
  EXPECT_FALSE(PhoneNumber{}.waiting());
}

// Only `SetUp` has run: no family, library or node. Comparing the whole object also pins which
// keys are present, such as a null `paused_until_ms`, and that `last_backup` and `folder` are left
// out.
TEST_F(StatusTest, WithoutAFamilyTheComputerIsAtItsFirstRun) {
  const json first{{"attention", json::array()},
                   {"copies", json::array()},
                   {"copying", json::array()},
                   {"counting", false},
                   {"move", {{"state", "none"}}},
                   {"paused_until_ms", nullptr},
                   {"photos_safe", 0},
                   {"photos_total", 0},
                   {"receiving", false},
                   {"state", "first_run"},
                   {"version", 1},
                   {"waiting_total", 0}};
  EXPECT_EQ(state->status(), first);
  // Reminders and skews need a family to belong to.
  state->set_recovery_key_state(1);
  // The same key state 1 gives a `recovery_key_not_saved` item once there is a family, as
  // AttentionItemsComeInTheirOrder shows.
  EXPECT_EQ(state->status(), first);
}

TEST_F(StatusTest, AFamilyWithoutPhonesIsEmptyEvenWithSafePhotos) {
  family(false);
  // With the genesis alone the Photo home is not yet a device of the family, so it is added by
  // hand. This has to come before `node_up()`, which takes the record as written so far.
  fam->write(fam->root, {fam->device_added(fam->root, fam->home, qor_net::testfamily::kPhotoHome)});
  open();
  add_photos(std::nullopt, 3);
  node_up();
  auto s = state->status();
  EXPECT_EQ(s["state"], "empty");
  EXPECT_EQ(s["photos_safe"], 3);
  EXPECT_EQ(s["photos_total"], 3);
  EXPECT_EQ(s["receiving"], true);
  EXPECT_EQ(s["copies"], (json::array({{{"device_id", home().text()},
                                        {"kind", "computer"},
                                        {"name", "Kitchen"},
                                        {"role", "photo_home"},
                                        {"this", true}}})));
  // Keys that do not apply are absent, not null.
  EXPECT_FALSE(s.contains("last_backup"));
  EXPECT_FALSE(s.contains("folder"));
}

// The order of the steps makes the numbers: 10 photos are stored, the report notes that 10 and 5 +
// 2 = 7 waiting, then 3 more arrive. So 7 - (13 - 10) = 4 still wait, and the total is 13 + 4 =
// 17.
TEST_F(StatusTest, PhotosStoredSinceAReportNoLongerWait) {
  family();
  open();
  node_up();
  // A phone that has not reported yet does not hold the state back.
  EXPECT_EQ(state->status()["state"], "all_safe");
  add_photos(iphone(), 10);
  report(iphone(), 5, 2);
  add_photos(iphone(), 3);
  const auto numbers = state->phone_numbers();
  // An ASSERT, because the next line indexes the list.
  ASSERT_EQ(numbers.phones.size(), 1u);
  const auto& p = numbers.phones[0];
  EXPECT_EQ(p.stored_here, 13u);
  EXPECT_EQ(p.stored_at_report, 10u);
  EXPECT_EQ(p.reported_waiting, 7u);
  EXPECT_EQ(p.platform, 2u);
  EXPECT_FALSE(p.online);
  EXPECT_EQ(p.last_backup_ms, static_cast<std::int64_t>(clock->wall_ms()));

  auto s = state->status();
  EXPECT_EQ(s["state"], "needs_attention");
  EXPECT_EQ(s["waiting_total"], 4);
  EXPECT_EQ(s["photos_safe"], 13);
  EXPECT_EQ(s["photos_total"], 17);
  EXPECT_EQ(s["last_backup"], (json{{"at_ms", clock->wall_ms()}, {"device_id", iphone().text()}}));
  // Waiting photos alone change the state; the card also needs an old backup, and this one is from
  // the same moment.
  EXPECT_EQ(s["attention"], json::array());
}

TEST_F(StatusTest, APhoneThatMayNotSeeItsPhotosNeedsAttentionButGetsNoWaitingCard) {
  family();
  open();
  node_up();
  // Nothing is left to copy here, so it is the permission alone that sets the state.
  report(iphone(), 0, std::nullopt, 2);
  clock->advance(std::chrono::hours(24 * 5));
  auto s = state->status();
  EXPECT_EQ(s["state"], "needs_attention");
  EXPECT_EQ(s["waiting_total"], 0);
  EXPECT_EQ(s["attention"],
            (json::array({{{"kind", "phone_permission"}, {"device_id", iphone().text()}}})));

  // Now 4 photos wait and the backup is again five days old, which would bring a waiting card if
  // the phone were allowed to see its photos.
  report(iphone(), 4, std::nullopt, 3);
  clock->advance(std::chrono::hours(24 * 5));
  EXPECT_EQ(kinds(state->status()), json::array({"phone_permission"}));
}

TEST_F(StatusTest, TheWaitingCardComesOnceTheLastBackupIsThreeDaysOld) {
  family();
  const DeviceId android = add_phone(0x06, 1);
  open();
  node_up();
  report(iphone(), 2);
  report(android, 5);
  // One millisecond under three days; the next advance lands exactly on the limit, which counts as
  // old enough.
  clock->advance(std::chrono::milliseconds(259'199'999));
  EXPECT_EQ(kinds(state->status()), json::array());
  clock->advance(std::chrono::milliseconds(1));
  auto s = state->status();
  EXPECT_EQ(s["state"], "needs_attention");
  EXPECT_EQ(s["waiting_total"], 7);
  ASSERT_EQ(s["attention"].size(), 2u);
  // In the family record's device order, which is that of the ids' texts.
  std::map<std::string, std::string> cause;
  // Gathered by device id because the order of the two cards depends on the ids, which the test
  // does not assume.
  for (const auto& a : s["attention"]) {
    cause[a["device_id"]] = a["likely_cause"];
    EXPECT_EQ(a["last_backup_ms"], clock->wall_ms() - 259'200'000);
  }
  EXPECT_LT(s["attention"][0]["device_id"].get<std::string>(),
            s["attention"][1]["device_id"].get<std::string>());
  EXPECT_EQ(cause[iphone().text()], "not_opened");
  EXPECT_EQ(cause[android.text()], "unknown");

  // A phone that is connected now gets none.
  ++session;
  // An opened session is enough to count as connected, so only the iPhone's card is left until the
  // session closes.
  play(android, ev::Opened{});
  EXPECT_EQ(state->status()["attention"].size(), 1u);
  play(android, ev::Closed{});
}

// The iPhone has both photos waiting and a permission problem, yet the open session decides the
// state. The attention list is still filled meanwhile, and closing the session brings
// `needs_attention` back.
TEST_F(StatusTest, APhoneSendingMakesItBackingUpWhateverElseIsWrong) {
  family();
  const DeviceId android = add_phone(0x06, 1);
  open();
  node_up();
  report(iphone(), 3, std::nullopt, 2);
  ++session;
  play(android, ev::Opened{});
  auto s = state->status();
  EXPECT_EQ(s["state"], "backing_up");
  EXPECT_EQ(kinds(s), json::array({"phone_permission"}));
  play(android, ev::Closed{});
  EXPECT_EQ(state->status()["state"], "needs_attention");
}

TEST_F(StatusTest, TheLatestBackupIsShownAndATieGoesToTheLaterPhone) {
  family();
  const DeviceId android = add_phone(0x06, 1);
  open();
  // Photos received from the Android phone stand in for a backup it never
  // reported.
  add_photos(android, 2, 1, 1'789'000'000'000);
  node_up();
  // Sorted by the ids' texts, the order in which the phones are gone through, so the tie below can
  // name its winner whichever id is smaller.
  const auto first = iphone().text() < android.text() ? iphone() : android;
  const auto second = first == iphone() ? android : iphone();
  auto s = state->status();
  EXPECT_EQ(s["last_backup"], (json{{"at_ms", 1'789'000'000'000}, {"device_id", android.text()}}));
  report(iphone(), 0);
  s = state->status();
  EXPECT_EQ(s["last_backup"]["device_id"], iphone().text());

  // Sets the clock back to the very time of the Android photos. The iPhone's new report replaces
  // its later one, so both phones now stand at 1'789'000'000'000 and the second in order is shown.
  clock->set_wall_ms(1'789'000'000'000);
  report(iphone(), 0);
  EXPECT_EQ(state->status()["last_backup"]["device_id"], second.text());
  EXPECT_EQ(state->status()["last_backup"]["at_ms"], 1'789'000'000'000);
  (void)first;
}

TEST_F(StatusTest, MovedAwayAndRemovedComputersShowTheirFolderAndReceiveNothing) {
  family();
  open();
  node_up();
  const auto folder = photos.string();
  {
    // A move whose removal was written: this computer moved its family.
    auto move = state->moves().lock();
    // The inner block lets go of the lock before `status()` is called.
    move->file = qor_roles::move::MoveFile{1, std::nullopt, std::nullopt, 1, 2};
  }
  auto s = state->status();
  EXPECT_EQ(s["state"], "moved");
  EXPECT_EQ(s["folder"], folder);
  EXPECT_EQ(s["receiving"], false);
  EXPECT_FALSE(s.contains("removed"));
  state->moves().clear();

  // The move was cleared first, as it would hide the removal. The node must be set up again
  // afterwards, because the record it was given predates this write.
  fam->write(fam->root, {TestFamily::removal(home(), 2)});
  node_up();
  s = state->status();
  EXPECT_EQ(s["state"], "removed");
  EXPECT_EQ(s["folder"], folder);
  EXPECT_EQ(s["receiving"], false);
  EXPECT_EQ(s["removed"]["reason"], "lost_or_stolen");
  EXPECT_EQ(s["removed"]["by_recovery"], true);
  EXPECT_TRUE(s["removed"]["at_ms"].is_number());
  // Moved away wins, and then no removal is read.
  {
    // A move whose removal was written: this computer moved its family.
    auto move = state->moves().lock();
    move->file = qor_roles::move::MoveFile{1, std::nullopt, std::nullopt, 1, 2};
  }
  s = state->status();
  EXPECT_EQ(s["state"], "moved");
  EXPECT_FALSE(s.contains("removed"));
}

TEST_F(StatusTest, AttentionItemsComeInTheirOrder) {
  family();
  open();
  node_up();
  // Status 3 makes these two photos count as missing files.
  add_photos(std::nullopt, 2, 3);
  state->set_recovery_key_state(1);
  note_clock(*shared, TestFamily::id(fam->mirror), true, 1'790'000'000'001);
  note_clock(*shared, TestFamily::id(qor_net::testfamily::key(0x33)), true, 5);  // no member
  report(iphone(), 1, std::nullopt, 3);
  state->restoring_missing() = true;

  auto s = state->status();
  // The report is fresh, so the iPhone's one waiting photo adds no card, and the clock skew noted
  // for a device outside the family adds none either.
  EXPECT_EQ(s["attention"],
            (json::array({{{"kind", "recovery_key_not_saved"}},
                          {{"kind", "missing_files"},
                           {"count", 2},
                           {"folder", photos.string()},
                           {"restoring", true},
                           {"guard_paused", false}},
                          {{"kind", "clock_wrong"},
                           {"device_id", TestFamily::id(fam->mirror).text()},
                           {"at_ms", 1'790'000'000'001}},
                          {{"kind", "phone_permission"}, {"device_id", iphone().text()}}})));
  // Lost is set over "later"; "later" never comes back over lost.
  state->set_recovery_key_state(3);
  state->set_recovery_key_state(1);
  EXPECT_EQ(state->status()["attention"][0], (json{{"kind", "recovery_key_lost"}}));
  // Reminders and skews are not the state's business.
  report(iphone(), 0);
  // This report clears only the waiting photo and the permission problem. The lost key, the
  // missing files and the clock skew are still there, and the state is `all_safe` all the same.
  EXPECT_EQ(state->status()["state"], "all_safe");
}

TEST_F(StatusTest, MissingFilesAreOnlyAPhotoHomesConcern) {
  family();
  open();
  add_photos(std::nullopt, 1, 3);
  // The library is this computer's, but the record makes it a Mirror.
  shared.emplace(fam->record_for(TestFamily::id(fam->mirror)));
  // Does by hand what `node_up()` does for the Photo home, with the Mirror's id both for the
  // record and for the node.
  state->set_node(
      NodeParts{std::make_shared<IdleRelay>(), *shared, TestFamily::id(fam->mirror), nullptr});
  EXPECT_EQ(kinds(state->status()), json::array());
}

TEST_F(StatusTest, HugeAndShrinkingCountsNeitherWrapNorFail) {
  family();
  open();
  add_photos(iphone(), 5);
  node_up();
  report(iphone(), kMax, kMax);
  auto s = state->status();
  // Wrapping would give `kMax - 1` for the two reported counts, and 4 for the total with the 5
  // stored photos added; both have to stay at `kMax`.
  EXPECT_EQ(s["waiting_total"], kMax);
  EXPECT_EQ(s["photos_total"], kMax);
  // Fewer photos here than at the report: nothing is taken off.
  report(iphone(), 3);
  // Writes the same five photos again, now with status 3, so the stored count falls from 5 to 0.
  // An unsigned 0 - 5 would be huge, so the 3 waiting must be left as reported.
  write_photos(1, 5, iphone(), 3);
  const auto numbers = state->phone_numbers();
  EXPECT_EQ(numbers.phones.at(0).stored_here, 0u);
  EXPECT_EQ(numbers.phones.at(0).stored_at_report, 5u);
  EXPECT_EQ(state->status()["waiting_total"], 3);
}

// The order checked is an open phone session, a camera import, a restore, then a `mirror_copy`
// job. The causes are added from the weakest up and stay set, so each new answer shows one
// outranking those before it.
TEST_F(StatusTest, TheBusyReasonAsksInItsOrder) {
  family();
  open();
  node_up();
  qor_api::jobs::JobStore jobs;
  EXPECT_FALSE(state->busy_reason(jobs));

  struct Case {
    std::string_view job;
    std::optional<BusyReason> reason;
  } cases[] = {
      {"mirror_copy", BusyReason::backup},     {"restore", BusyReason::restore},
      {"mirror_restore", BusyReason::restore}, {"missing_restore", BusyReason::restore},
      {"delete_here", std::nullopt},
  };
  // A store of its own per job, so that an earlier job cannot decide the answer.
  for (const auto& c : cases) {
    qor_api::jobs::JobStore one;
    one.start(c.job, 1);
    EXPECT_EQ(state->busy_reason(one), c.reason) << c.job;
  }
  jobs.start("mirror_copy", 1);
  jobs.start("restore", 1);
  EXPECT_EQ(state->busy_reason(jobs), BusyReason::restore);
  state->activity_flags().set_restore_word("setting_up");
  // An empty store shows that the restore word is enough without any job.
  EXPECT_EQ(state->busy_reason(qor_api::jobs::JobStore{}), BusyReason::restore);
  state->activity_flags().set_camera_moving(true);
  EXPECT_EQ(state->busy_reason(jobs), BusyReason::camera_import);
  ++session;
  play(iphone(), ev::Opened{});
  // `mirror_copy` also reads as backup but ranks below a restore, so this answer can only come
  // from the open session.
  EXPECT_EQ(state->busy_reason(jobs), BusyReason::backup);
  play(iphone(), ev::Closed{});
  EXPECT_EQ(state->busy_reason(jobs), BusyReason::camera_import);
}

}  // namespace
}  // namespace qor_state::testing
