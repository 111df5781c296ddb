// The Devices and People screens' lists over a real family record: the
// members with their roles, platforms, folders and phones' live keys, the
// devices that left by themselves for 30 days, and the persons.
#include <gtest/gtest.h>

#include "qor/library/owners/inputs.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/devices/devices.hpp"

namespace qor_state::devices {
namespace {

using json = nlohmann::json;
namespace tf = qor_net::testfamily;
using qor_transfer::msg::PhoneStats;

// Each test gets a fresh family in which one phone has left by itself and another was removed by
// the home computer. Tests write any further entries first and only then call sources() or
// record(), which build their view from what f holds at that moment.
class DeviceListTest : public ::testing::Test {
 protected:
  DeviceListTest() {
    // A second phone of the person's that left by itself, a third one sold.
    f.write(f.home, {f.device_added(f.home, left_phone, tf::kPhone)});
    // Both extra phones belong to the same person as f.phone, so the people test can show that
    // neither of them stays among that person's devices.
    f.write(f.home, {f.device_added(f.home, sold_phone, tf::kPhone)});
    // A device that leaves cuts its chain at the leaving entry, its first.
    const auto left = f.write(left_phone, {tf::TestFamily::removal(tf::id_of(left_phone), 4, 1)});
    // The leaving entry's own wall time is the reference for the tests' clocks, so the 30-day
    // limit can be checked to the millisecond. It is signed because a test also subtracts from it.
    left_ms = static_cast<std::int64_t>(left.back().hlc().wall_ms);
    // Here the home computer writes the removal, not the phone itself. That difference is what
    // keeps this phone out of the list while left_phone is shown.
    f.write(f.home, {tf::TestFamily::removal(tf::id_of(sold_phone), 1)});
  }

  qor_net::shared::SharedRecord record() {
    return qor_net::shared::SharedRecord(f.record_for(tf::TestFamily::id(f.home)));
  }

  // Only the record, this computer's id and the clock are filled in. Phones, folders and ledger
  // stay at their defaults, so a test that expects keys from them must set them itself.
  DeviceSources sources(std::int64_t now_ms) {
    DeviceSources s(record(), tf::TestFamily::id(f.home));
    s.now_ms = now_ms;
    return s;
  }

  // The result points into the given list, so the list must outlive it. Null means that the device
  // has no item, which some tests expect.
  static const json* item_of(const json& list, const qor_record::ids::DeviceId& id) {
    for (const auto& item : list.at("items")) {
      if (item.at("id") == id.text()) return &item;
    }
    return nullptr;
  }

  // Members are initialised before the constructor body runs, so the body can already write with f
  // and both keys.
  tf::TestFamily f;
  tf::Key left_phone = tf::key(0x21);
  tf::Key sold_phone = tf::key(0x22);
  std::int64_t left_ms = 0;
};

TEST_F(DeviceListTest, MembersComeInIdOrderThenTheDevicesThatLeft) {
  const auto list = device_list(sources(left_ms + 1000));
  const auto& items = list.at("items");
  std::vector<std::string> member_ids;
  for (const auto* k : {&f.home, &f.mirror, &f.viewer, &f.phone}) {
    member_ids.push_back(tf::TestFamily::id(*k).text());
  }
  // The expected order is that of the ids' text form, whatever the roles, so the texts are sorted
  // here and not the keys.
  std::sort(member_ids.begin(), member_ids.end());
  // Four members and one device that left make five items. This must be an ASSERT, since the loop
  // below indexes items by position.
  ASSERT_EQ(items.size(), member_ids.size() + 1) << list.dump(1);
  for (std::size_t i = 0; i < member_ids.size(); ++i) EXPECT_EQ(items[i].at("id"), member_ids[i]);

  const auto& left = items.back();
  EXPECT_EQ(left.at("id"), tf::id_of(left_phone).text());
  EXPECT_EQ(left.at("status"), "left");
  EXPECT_EQ(left.at("left_ms"), left_ms);
  EXPECT_EQ(left.at("kind"), "phone");
  EXPECT_FALSE(left.contains("this"));
  EXPECT_EQ(item_of(list, tf::id_of(sold_phone)), nullptr);

  // Roles and kinds; "this" on this computer alone.
  const struct {
    const tf::Key* key;
    const char* role;
    const char* kind;
  } cases[] = {{&f.home, "photo_home", "computer"},
               {&f.mirror, "mirror", "computer"},
               {&f.viewer, "viewer", "computer"},
               {&f.phone, "phone", "phone"}};
  int these = 0;
  for (const auto& c : cases) {
    const auto* item = item_of(list, tf::TestFamily::id(*c.key));
    ASSERT_NE(item, nullptr) << c.role;
    EXPECT_EQ(item->at("role"), c.role);
    EXPECT_EQ(item->at("kind"), c.kind);
    EXPECT_EQ(item->at("online"), false);
    // Counts the key's presence and not its value, so a "this" of false on another device would
    // fail the total of 1 as well.
    these += item->contains("this") ? 1 : 0;
  }
  EXPECT_EQ(these, 1);
  EXPECT_EQ(item_of(list, tf::TestFamily::id(f.home))->value("this", false), true);
  const auto* phone = item_of(list, tf::TestFamily::id(f.phone));
  EXPECT_EQ(phone->at("person_id"), f.person.text());
  EXPECT_EQ(phone->at("platform"), "ios");
  // No numbers and no folders known: no live keys, no folder.
  EXPECT_FALSE(phone->contains("status"));
  EXPECT_FALSE(phone->contains("folder_name"));
  EXPECT_FALSE(phone->contains("last_seen_ms"));
}

TEST_F(DeviceListTest, ADeviceThatLeftIsListedForThirtyDaysAndNoLonger) {
  const auto listed = [&](std::int64_t now) {
    // The temporary list lives until the end of the full expression, so the pointer is still valid
    // when it is compared.
    return item_of(device_list(sources(now)), tf::id_of(left_phone)) != nullptr;
  };
  // The limit is inclusive: an age of exactly kLeftListedMs is listed, one millisecond more is
  // not.
  EXPECT_TRUE(listed(left_ms + kLeftListedMs));
  EXPECT_FALSE(listed(left_ms + kLeftListedMs + 1));
  // The age is -5000 here. It has to count as recent; an unsigned difference would wrap to a huge
  // age and drop the device.
  EXPECT_TRUE(listed(left_ms - 5000));  // a leaving time ahead of the clock
}

TEST_F(DeviceListTest, AsPhonesSawTheirLastContactTheLedgerNamesIt) {
  auto s = sources(left_ms);
  qor_net::pathcount::PathLedger ledger;
  // Only the phone is touched, so the home computer's missing key shows that a device without a
  // ledger entry gets no time at all, not a zero.
  ledger.touch(tf::TestFamily::id(f.phone), 1'790'000'000'000);
  s.ledger = ledger;
  const auto list = device_list(s);
  EXPECT_EQ(item_of(list, tf::TestFamily::id(f.phone))->at("last_seen_ms"), 1'790'000'000'000);
  EXPECT_FALSE(item_of(list, tf::TestFamily::id(f.home))->contains("last_seen_ms"));
}

// A phone's live keys, case by case.
TEST(PhoneFields, StatusProgressAndStats) {
  // Edits a default PhoneNumber and returns just the keys phone_fields adds to an empty object, so
  // no family is needed and a whole item can be compared.
  const auto with = [](auto edit) {
    PhoneNumber p;
    edit(p);
    json item = json::object();
    phone_fields(item, p);
    return item;
  };
  const auto stats = [](std::uint64_t to_copy) {
    PhoneStats s;
    s.on_phone = 120;
    s.stored = 100;
    s.to_copy = to_copy;
    // Code 2 comes twice on purpose. The answer below expects 7 for screenshots, so the first
    // count stands, neither replaced by 99 nor summed to 106.
    s.left_out = {{2, 7}, {8, 3}, {2, 99}};
    return s;
  };

  // Never backed up, offline, no statistics: nothing but "online".
  EXPECT_EQ(with([](PhoneNumber&) {}), (json{{"online", false}}));
  EXPECT_EQ(with([](PhoneNumber& p) { p.last_backup_ms = 5; }).at("status"), "up_to_date");

  // Online: backing up whatever the statistics say, with its progress.
  const auto online = with([&](PhoneNumber& p) {
    p.online = true;
    // With nothing to copy these statistics alone would give "up_to_date", so the result shows
    // that being online is decided first.
    p.stats = stats(0);
    qor_state::phones::PhoneLive live;
    qor_state::phones::Progress progress;
    progress.done_items = 3;
    progress.total_items = 9;
    progress.eta_s = 40;
    live.progress = progress;
    p.live = live;
  });
  EXPECT_EQ(online.at("status"), "backing_up");
  EXPECT_EQ(online.at("progress"), (json{{"done_items", 3}, {"total_items", 9}, {"eta_s", 40}}));

  const auto waiting = with([&](PhoneNumber& p) { p.stats = stats(4); });
  EXPECT_EQ(waiting.at("status"), "waiting");
  EXPECT_FALSE(waiting.contains("progress"));
  // Every reason has a key, with 0 for those the phone did not report.
  const json left_out = {{"near_copies", 0},         {"screenshots", 7},    {"documents", 0},
                         {"price_tags", 0},          {"parked_car", 0},     {"other", 0},
                         {"presentation_slides", 0}, {"not_from_camera", 3}};
  EXPECT_EQ(waiting.at("stats").at("left_out"), left_out);
  EXPECT_EQ(waiting.at("stats").at("not_looked_at"), 0);
  EXPECT_FALSE(waiting.at("stats").contains("copies"));  // no library totals

  const auto looked = with([&](PhoneNumber& p) {
    p.stats = stats(0);
    // Nothing is left to copy, yet two items not looked at are enough to keep the phone from
    // "up_to_date".
    p.stats->not_looked_at = 2;
  });
  EXPECT_EQ(looked.at("status"), "waiting");
  EXPECT_EQ(with([&](PhoneNumber& p) { p.stats = stats(0); }).at("status"), "up_to_date");

  const auto stopped = with([&](PhoneNumber& p) {
    p.stats = stats(4);
    // The 4 items to copy would give "waiting"; the permission state outranks them.
    p.stats->permission = 2;
  });
  EXPECT_EQ(stopped.at("status"), "stopped");
  EXPECT_EQ(stopped.at("stop_reason"), "permission");

  // "copies": the phone's stored count less the library's, never below 0,
  // and 0 when edited versions were skipped.
  const auto copies = [&](std::uint64_t here, std::optional<std::uint64_t> edited) {
    return with([&](PhoneNumber& p) {
             p.stats = stats(0);
             p.stats->edited_skipped = edited;
             p.stored_here = here;
           })
        .at("stats")
        .at("copies");
  };
  // The phone stored 100, so 100 - 60 = 40. With 140 here the difference would be -40 and is held
  // at 0. Five skipped edits also give 0, while a reported 0 edits changes nothing.
  EXPECT_EQ(copies(60, std::nullopt), 40);
  EXPECT_EQ(copies(140, std::nullopt), 0);
  EXPECT_EQ(copies(60, 5), 0);
  EXPECT_EQ(copies(60, 0), 40);
}

TEST_F(DeviceListTest, APhonesNumbersAndFolderJoinItsItem) {
  auto s = sources(left_ms);
  PhoneNumber p;
  p.device_id = tf::TestFamily::id(f.phone);
  p.online = true;
  s.phones = {p};
  // The folders are computed from the same record the list uses, so the expected names come from
  // the library's own rules and are not spelled out here.
  s.folders = s.record.read([](const qor_record::record::FamilyRecord& r) {
    return qor_library::owners::EffectiveFolders::compute(
        qor_library::owners::FolderInputs::from_state(r.state()));
  });
  const auto person_folder = s.folders->person_folder(f.person);
  const auto phone_folder = s.folders->phone_folder(f.person, tf::TestFamily::id(f.phone));
  // Both are optionals dereferenced below, so the test has to stop here if either is missing.
  ASSERT_TRUE(person_folder && phone_folder);
  const auto list = device_list(s);
  const auto* phone = item_of(list, tf::TestFamily::id(f.phone));
  EXPECT_EQ(phone->at("status"), "backing_up");
  EXPECT_EQ(phone->at("online"), true);
  EXPECT_EQ(phone->at("folder_name"), *person_folder + "/" + *phone_folder);
  // A computer has no phone folder.
  EXPECT_FALSE(item_of(list, tf::TestFamily::id(f.home))->contains("folder_name"));
}

TEST_F(DeviceListTest, PeopleListTheirMemberDevicesAndPhotoCounts) {
  PersonSources s{.record = record(), .photo_count = {}};
  s.photo_count = [&](const qor_record::ids::PersonId& person) -> std::optional<std::uint64_t> {
    // Also checks that the count is asked for this person's id and no other.
    EXPECT_EQ(person, f.person);
    return 12;
  };
  const auto list = person_list(s);
  ASSERT_EQ(list.at("items").size(), 1u) << list.dump(1);
  const auto& person = list.at("items")[0];
  EXPECT_EQ(person.at("id"), f.person.text());
  // Only the phone that is still a member.
  EXPECT_EQ(person.at("devices"), json::array({tf::TestFamily::id(f.phone).text()}));
  EXPECT_EQ(person.at("photo_count"), 12);
  EXPECT_FALSE(person.contains("shared"));

  // A count that fails is 0.
  s.photo_count = [](const qor_record::ids::PersonId&) { return std::optional<std::uint64_t>(); };
  EXPECT_EQ(person_list(s).at("items")[0].at("photo_count"), 0);
}

TEST_F(DeviceListTest, ABrowserIsAComputerAndAPersonWithoutDevicesIsStillListed) {
  const auto browser = tf::key(0x23);
  // Written before sources() is called, so that the record it builds contains the browser.
  f.write(f.home, {f.device_added(f.home, browser, tf::kBrowser)});
  qor_record::ids::PersonId shared{};
  shared.bytes.fill(0x5a);
  f.write(f.home, {qor_record::body::PersonAdded{shared, "Grandma", "Grandma",
                                                 qor_record::body::member_permissions(), true}
                       .item()});

  const auto devices = device_list(sources(left_ms));
  const auto* item = item_of(devices, tf::id_of(browser));
  ASSERT_NE(item, nullptr) << devices.dump(1);
  EXPECT_EQ(item->at("kind"), "computer");
  EXPECT_EQ(item->at("role"), "browser");
  EXPECT_EQ(item->at("platform"), "web");

  PersonSources s{.record = record(), .photo_count = {}};
  s.photo_count = [&](const qor_record::ids::PersonId& person) -> std::optional<std::uint64_t> {
    return person == shared ? 0 : 12;
  };
  const auto people = person_list(s);
  ASSERT_EQ(people.at("items").size(), 2u) << people.dump(1);
  // The order of persons is not assumed: each item is told apart by its id.
  for (const auto& person : people.at("items")) {
    if (person.at("id") != shared.text()) {
      EXPECT_FALSE(person.contains("shared"));
      continue;
    }
    EXPECT_EQ(person.at("name"), "Grandma");
    // A person without devices gets an empty array, not a missing key.
    EXPECT_EQ(person.at("devices"), json::array());
    EXPECT_EQ(person.at("photo_count"), 0);
    EXPECT_EQ(person.at("shared"), true);
  }
}

}  // namespace
}  // namespace qor_state::devices
