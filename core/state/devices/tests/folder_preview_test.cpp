// The folder preview of a device being paired, over a real family record:
// new and existing persons' folders numbered as the library numbers them,
// device folder wishes, the person's phones of the same model, and odd
// input; then over an engine state with a real library in a fresh folder.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "family_parts.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/devices/folder_preview.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_state::devices {
namespace {

using json = nlohmann::json;
namespace tf = qor_net::testfamily;
using qor_record::ids::DeviceId;
using qor_record::ids::PersonId;

PersonId preview_person(std::uint8_t b) {
  PersonId p;
  p.bytes.fill(b);
  return p;
}

// The answer, which must also write as JSON whatever bytes came in.
json preview_of(const PreviewSources& sources, const PreviewAsk& ask) {
  json answer = folder_preview(sources, ask);
  EXPECT_NO_THROW((void)answer.dump()) << "not writable as JSON";
  return answer;
}

std::vector<std::string> listed_ids(const json& same_model) {
  std::vector<std::string> ids;
  for (const auto& item : same_model) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

// A family whose person Anna has phones of one model in every state the
// list tells apart, beside other persons whose folders take names.
class FolderPreviewFamily {
 public:
  FolderPreviewFamily() {
    f.write(f.home,
            {qor_record::body::PersonAdded{ben, "Ben", "Ben", {"photos"}, false}.item(),
             qor_record::body::PersonAdded{dana, "Dana", "Person", {"photos"}, false}.item(),
             // Eve's name is Ben's, and so her folder is numbered.
             qor_record::body::PersonAdded{eve, "Ben", "Ben (2)", {"photos"}, false}.item()});
    removed = add_phone(0x31, f.person, "iPhone 12");
    continued = add_phone(0x32, f.person, "iPhone 12");
    successor = add_phone(0x33, f.person, "iPhone 12", continued);
    add_phone(0x34, f.person, "Pixel 8");
    bens = add_phone(0x35, ben, "iPhone 12");
    unseen = add_phone(0x36, f.person, " IPHONE 12 ");
    never = add_phone(0x37, f.person, "iphone 12");
    f.write(f.home, {tf::TestFamily::removal(removed, 1)});
  }

  DeviceId add_phone(std::uint8_t seed, const PersonId& owner, std::string model,
                     std::optional<DeviceId> continues = std::nullopt) {
    const auto key = tf::key(seed);
    qor_record::body::DeviceAdded b;
    b.device = tf::id_of(key);
    b.xkey.fill(b.device.bytes[0]);
    b.role = tf::kPhone;
    b.name = "phone " + b.device.short_text();
    b.person = owner;
    b.permissions = qor_record::body::member_permissions();
    b.platform = tf::kPhonePlatform;
    b.cert = f.cert(f.home, key, tf::kPhone, owner);
    b.folder = "Phone " + b.device.short_text();
    b.continues = continues;
    b.model = std::move(model);
    f.write(f.home, {b.item()});
    return b.device;
  }

  qor_net::shared::SharedRecord record() const {
    return qor_net::shared::SharedRecord(f.record_for(tf::TestFamily::id(f.home)));
  }
  // The folder of the family's first phone, among Anna's device folders.
  std::string anna_phone_folder() const {
    return "Phone " + tf::TestFamily::id(f.phone).short_text();
  }
  qor_library::owners::FolderInputs inputs() const {
    return qor_library::owners::FolderInputs::from_state(f.whole().state());
  }

  tf::TestFamily f;
  PersonId ben = preview_person(0xB1), dana = preview_person(0xB2), eve = preview_person(0xB3);
  DeviceId removed, continued, successor, bens, unseen, never;
};

class FolderPreviewTest : public ::testing::Test, protected FolderPreviewFamily {
 protected:
  // A node's record, the library at /photos and its folders.
  PreviewSources all() {
    PreviewSources s;
    s.record = record();
    s.library_folder = "/photos";
    s.folders = qor_library::owners::EffectiveFolders::compute(inputs());
    s.received_ms = [this] {
      ++received_reads;
      return received;
    };
    s.live_backup_ms = [this](const DeviceId& id) -> std::optional<std::int64_t> {
      const auto it = live.find(id);
      return it == live.end() ? std::nullopt : std::optional(it->second);
    };
    return s;
  }

  std::map<DeviceId, std::int64_t> received;
  std::map<DeviceId, std::int64_t> live;
  int received_reads = 0;
};

TEST_F(FolderPreviewTest, NothingKnownGivesTheFallbacks) {
  const json expected = {{"name", ""},
                         {"folder_name", "Person"},
                         {"path", "Person"},
                         {"clash", false},
                         {"device_folder_name", "Device"},
                         {"device_path", "Person/Device"},
                         {"device_clash", false},
                         {"same_model", json::array()}};
  EXPECT_EQ(preview_of(PreviewSources{}, {}), expected);
  // A person id and a model mean nothing without a node, folders or library.
  EXPECT_EQ(preview_of(PreviewSources{}, {.person_id = f.person.text(), .model = " "}), expected);
}

TEST_F(FolderPreviewTest, ANewPersonIsNumberedPastTakenAndReservedFolders) {
  const struct {
    std::optional<std::string> name;
    std::string folder;
    bool clash;
  } cases[] = {
      {"Carla", "Carla", false},
      {"anna", "anna (2)", true},      // Anna's folder, by name key
      {"ANNA ", "ANNA (2)", true},     // cleaned before it is compared
      {"ben", "ben (3)", true},        // "Ben" and "Ben (2)" are taken
      {"Albums", "Albums (2)", true},  // kept for the library's albums
      {"albums", "albums (2)", true},
      {"lost+found", "lost+found (2)", true},
      {".qor", "_qor", false},             // a leading dot is not kept, so no clash
      {std::nullopt, "Person (2)", true},  // Dana's folder is "Person"
      {"   ", "Person (2)", true},
      {"a/b:c", "a_b_c", false},
      {std::string(10'000, 'x'), std::string(40, 'x'), false},
      {"Zoe\x01\x7f", "Zoe__", false},
      {"e\xcc\x81", "\xc3\xa9", false},  // composed first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)").substr(0, 40));
    const auto answer = preview_of(all(), {.name = c.name});
    EXPECT_EQ(answer.at("name"), c.name.value_or(""));
    EXPECT_EQ(answer.at("folder_name"), c.folder);
    EXPECT_EQ(answer.at("clash"), c.clash);
    EXPECT_EQ(answer.at("path"), "/photos/" + c.folder);
    EXPECT_EQ(answer.at("device_folder_name"), "Device");
    EXPECT_EQ(answer.at("device_path"), "/photos/" + c.folder + "/Device");
    EXPECT_EQ(answer.at("device_clash"), false);
  }
  // Without folders only the reserved names are taken.
  auto no_folders = all();
  no_folders.folders.reset();
  EXPECT_EQ(preview_of(no_folders, {.name = "Anna"}).at("folder_name"), "Anna");
  EXPECT_EQ(preview_of(no_folders, {.name = "Albums"}).at("folder_name"), "Albums (2)");
  EXPECT_EQ(preview_of(no_folders, {}).at("folder_name"), "Person");
}

TEST_F(FolderPreviewTest, TheDeviceWishIsTheFolderElseTheModelElseDevice) {
  const struct {
    std::optional<std::string> folder;
    std::optional<std::string> model;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "Device"},
      {" My phone ", "Pixel 8", "My phone"},
      {"    ", " Pixel 8 ", "Pixel 8"},
      {std::nullopt, "Pixel 8", "Pixel 8"},
      {"  ", "", "Device"},
      {"", "\t ", "Device"},
      {"...", std::nullopt, "Device"},  // nothing usable is left
      {"CON", std::nullopt, "CON_"},
      {"a<b>|c", std::nullopt, "a_b__c"},
      {"\x01\x02", std::nullopt, "__"},
      {"\xcc\x81\xcc\x81", std::nullopt, "\xcc\x81\xcc\x81"},  // combining marks alone
      {std::string(10'000, 'y'), std::nullopt, std::string(40, 'y')},
      {"\xff", std::nullopt, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(none)").substr(0, 40) + " / " + c.model.value_or("(none)"));
    // A new person has no device folders: nothing clashes.
    const auto answer =
        preview_of(all(), {.name = "Carla", .device_folder = c.folder, .model = c.model});
    EXPECT_EQ(answer.at("device_folder_name"), c.expected);
    EXPECT_EQ(answer.at("device_path"), "/photos/Carla/" + c.expected);
    EXPECT_EQ(answer.at("device_clash"), false);
  }
}

TEST_F(FolderPreviewTest, AnExistingPersonKeepsTheirFolderAndNumbersTheDeviceFolder) {
  // The record's name wins over the query's; the person's own folder never
  // clashes, not even Eve's, whose name is Ben's.
  const struct {
    PersonId person;
    std::string name;
    std::string folder;
  } persons[] = {{f.person, "Anna", "Anna"}, {eve, "Ben", "Ben (2)"}, {dana, "Dana", "Person"}};
  for (const auto& p : persons) {
    SCOPED_TRACE(p.name);
    const auto answer = preview_of(all(), {.name = "Zed", .person_id = p.person.text()});
    EXPECT_EQ(answer.at("name"), p.name);
    EXPECT_EQ(answer.at("folder_name"), p.folder);
    EXPECT_EQ(answer.at("path"), "/photos/" + p.folder);
    EXPECT_EQ(answer.at("clash"), false);
  }

  const std::string taken = anna_phone_folder();
  const struct {
    std::optional<std::string> folder;
    std::optional<std::string> model;
    std::string expected;
    bool clash;
  } wishes[] = {
      {taken, std::nullopt, taken + " (2)", true},
      {" " + taken + " ", std::nullopt, taken + " (2)", true},
      {std::nullopt, "PHONE " + tf::TestFamily::id(f.phone).short_text(),
       "PHONE " + tf::TestFamily::id(f.phone).short_text() + " (2)", true},
      {"Fresh", "Pixel 8", "Fresh", false},
      {std::nullopt, std::nullopt, "Device", false},
  };
  for (const auto& w : wishes) {
    SCOPED_TRACE(w.expected);
    const auto answer = preview_of(
        all(), {.person_id = f.person.text(), .device_folder = w.folder, .model = w.model});
    EXPECT_EQ(answer.at("device_folder_name"), w.expected);
    EXPECT_EQ(answer.at("device_path"), "/photos/Anna/" + w.expected);
    EXPECT_EQ(answer.at("device_clash"), w.clash);
    EXPECT_EQ(answer.at("clash"), false);
  }
  // Another person's device folders are not Anna's: Ben's wish is free.
  EXPECT_EQ(preview_of(all(), {.person_id = ben.text(), .device_folder = taken}).at("device_clash"),
            false);

  // Without a node the query's name stands; the folders still know her.
  auto offline = all();
  offline.record.reset();
  const auto answer = preview_of(offline, {.name = "Zed", .person_id = f.person.text()});
  EXPECT_EQ(answer.at("name"), "Zed");
  EXPECT_EQ(answer.at("folder_name"), "Anna");
  EXPECT_EQ(answer.at("same_model"), json::array());
}

TEST_F(FolderPreviewTest, IdsThatDoNotNameAPersonGiveNoName) {
  // A bad id is a new person without a name; a good id that names nobody
  // keeps its (empty) name unchanged as the folder.
  const std::vector<std::string> bad_ids = {"",
                                            "p",
                                            "family",
                                            f.person.text() + "a",
                                            std::string(10'000, 'p'),
                                            "p\xff\xfe",
                                            std::string("\0p", 2)};
  for (const auto& bad : bad_ids) {
    SCOPED_TRACE(bad.substr(0, 40));
    const auto answer = preview_of(all(), {.name = "Anna",
                                           .person_id = bad,
                                           .device_folder = anna_phone_folder(),
                                           .model = "iPhone 12"});
    EXPECT_EQ(answer.at("name"), "");
    EXPECT_EQ(answer.at("folder_name"), "Person (2)");
    EXPECT_EQ(answer.at("clash"), true);
    EXPECT_EQ(answer.at("device_clash"), false);
    EXPECT_EQ(answer.at("same_model"), json::array());
  }
  const auto nobody = preview_of(all(), {.person_id = preview_person(0xEE).text()});
  EXPECT_EQ(nobody.at("name"), "");
  EXPECT_EQ(nobody.at("folder_name"), "");
  EXPECT_EQ(nobody.at("clash"), false);
  EXPECT_EQ(nobody.at("path"), "/photos/");
}

TEST_F(FolderPreviewTest, SameModelListsThePersonsPhonesNewestBackupFirst) {
  // The live time wins over the photos' time; the removed phone has only
  // its photos' time; two phones without any come last, in id order.
  live[successor] = 3'000;
  received[successor] = 9'000;
  received[removed] = 1'000;
  received[bens] = 5'000;
  const auto answer = preview_of(all(), {.person_id = f.person.text(), .model = "  iPhone 12"});
  std::vector<std::string> tail = {unseen.text(), never.text()};
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(listed_ids(answer.at("same_model")),
            (std::vector<std::string>{successor.text(), removed.text(), tail[0], tail[1]}))
      << answer.dump(1);

  const auto folder_of = [&](const DeviceId& id) { return "Anna/Phone " + id.short_text(); };
  const json& items = answer.at("same_model");
  // The successor stores into the folder of the phone it continues.
  EXPECT_EQ(items[0], (json{{"id", successor.text()},
                            {"name", "phone " + successor.short_text()},
                            {"folder_name", folder_of(continued)},
                            {"last_backup_ms", 3'000},
                            {"removed", false}}));
  EXPECT_EQ(items[1], (json{{"id", removed.text()},
                            {"name", "phone " + removed.short_text()},
                            {"folder_name", folder_of(removed)},
                            {"last_backup_ms", 1'000},
                            {"removed", true}}));
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(items[i].at("last_backup_ms"), nullptr);
    EXPECT_EQ(items[i].at("removed"), false);
  }

  // Without folders a phone has no folder to name.
  auto no_folders = all();
  no_folders.folders.reset();
  const auto bare = preview_of(no_folders, {.person_id = f.person.text(), .model = "iPhone 12"});
  EXPECT_EQ(bare.at("same_model").size(), 4u);
  for (const auto& item : bare.at("same_model")) EXPECT_EQ(item.at("folder_name"), nullptr);

  // Another person's phones of the model, and another model's phones.
  EXPECT_EQ(
      listed_ids(
          preview_of(all(), {.person_id = ben.text(), .model = "iphone 12"}).at("same_model")),
      std::vector<std::string>{bens.text()});
  EXPECT_EQ(
      preview_of(all(), {.person_id = f.person.text(), .model = "pixel 8"}).at("same_model").size(),
      1u);
}

TEST_F(FolderPreviewTest, SameModelNeedsANodeAModelAndAPerson) {
  auto offline = all();
  offline.record.reset();
  const struct {
    const char* why;
    PreviewSources sources;
    PreviewAsk ask;
  } cases[] = {
      {"no model", all(), {.person_id = f.person.text()}},
      {"a blank model", all(), {.person_id = f.person.text(), .model = " \t"}},
      {"no person", all(), {.name = "Anna", .model = "iPhone 12"}},
      {"a bad person id", all(), {.person_id = "p-anna", .model = "iPhone 12"}},
      {"no node", offline, {.person_id = f.person.text(), .model = "iPhone 12"}},
      {"a model nobody has", all(), {.person_id = f.person.text(), .model = "iPhone 13"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(preview_of(c.sources, c.ask).at("same_model"), json::array());
  }
  // Only the last case listed phones, so only it read the photo times.
  EXPECT_EQ(received_reads, 1);
}

TEST_F(FolderPreviewTest, PathsThatAreNotUtf8AreShownWithReplacements) {
  auto s = all();
  s.library_folder =
      "/ph\xff"
      "otos/";
  const auto answer = preview_of(s, {.name = "Ana\xc3", .device_folder = "Cam\xe2\x82"});
  EXPECT_EQ(answer.at("name"), "Ana\xef\xbf\xbd");
  EXPECT_EQ(answer.at("folder_name"), "Ana\xef\xbf\xbd");
  EXPECT_EQ(answer.at("path"), "/ph\xef\xbf\xbdotos/Ana\xef\xbf\xbd");
  EXPECT_EQ(answer.at("device_folder_name"), "Cam\xef\xbf\xbd");
  EXPECT_EQ(answer.at("device_path"), "/ph\xef\xbf\xbdotos/Ana\xef\xbf\xbd/Cam\xef\xbf\xbd");
}

// --- over the engine state

class EngineFolderPreviewTest : public ::testing::Test, protected FolderPreviewFamily {
 protected:
  std::shared_ptr<EngineState> engine(std::optional<std::filesystem::path> configured = {}) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = dir.path() / "app";
    c.events = bus;
    c.library_folder = std::move(configured);
    return EngineState::create(std::move(c));
  }

  // A Photo home's library in the temporary folder, its folders those of
  // the family record.
  Library library() {
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    auto made = Library::create(std::move(c), testing::photo_home_family(), inputs());
    if (!made) throw std::runtime_error(made.error().debug());
    return std::move(made->library);
  }

  // A photo from `from` received at `received_ms`, written into the index.
  static void add_photo(const Library& lib, std::uint64_t n, const DeviceId& from,
                        std::int64_t received_ms) {
    auto r = lib.with_index([&](qor_library::index::Index& ix) {
      qor_library::index::PhotoRow row;
      row.hash.bytes.fill(0);
      std::memcpy(row.hash.bytes.data(), &n, sizeof n);
      row.size = 1000;
      row.source_device = from;
      row.source = 1;
      row.media = 1;
      row.mime = "image/jpeg";
      row.original_name = "IMG.JPG";
      row.received_ms = received_ms;
      row.status = 1;
      return ix.upsert_photo(row);
    });
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  void node_up(EngineState& state) {
    state.set_node(NodeParts{std::make_shared<testing::IdleRelay>(), record(),
                             tf::TestFamily::id(f.home), nullptr});
  }

  qor_testkit::TempDir dir{"qor-preview"};
  std::filesystem::path photos = dir.path() / "Photos";
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
};

TEST_F(EngineFolderPreviewTest, WithoutAFamilyTheConfiguredFolderOrNone) {
  EXPECT_EQ(folder_preview(*engine(), {}).at("device_path"), "Person/Device");
  const auto answer = folder_preview(*engine(dir.path() / "Chosen"), {.name = "Anna"});
  EXPECT_EQ(answer.at("path"), (dir.path() / "Chosen" / "Anna").string());
  EXPECT_EQ(answer.at("clash"), false);
}

TEST_F(EngineFolderPreviewTest, TheLibraryTheNodeAndThePhonesLiveState) {
  auto state = engine(dir.path() / "Elsewhere");
  state->set_library(library());
  // The open library's folder, not the configured one; its folders are
  // known without a node, the record's names and phones are not.
  auto answer = folder_preview(*state, {.name = "anna",
                                        .person_id = f.person.text(),
                                        .device_folder = anna_phone_folder(),
                                        .model = "iPhone 12"});
  EXPECT_EQ(answer.at("name"), "anna");
  EXPECT_EQ(answer.at("path"), (photos / "Anna").string());
  EXPECT_EQ(answer.at("device_folder_name"), anna_phone_folder() + " (2)");
  EXPECT_EQ(answer.at("device_clash"), true);
  EXPECT_EQ(answer.at("same_model"), json::array());
  EXPECT_EQ(folder_preview(*state, {.name = "ANNA"}).at("folder_name"), "ANNA (2)");

  // The removed phone's photos here, and a complete backup of the
  // successor now.
  auto lib = state->library();
  ASSERT_TRUE(lib.has_value());
  add_photo(*lib, 1, removed, 1'000);
  add_photo(*lib, 2, removed, 2'000);
  add_photo(*lib, 3, successor, 500);
  const auto observer = state->phones().observer(bus, clock);
  namespace ev = qor_transfer::backup;
  (*observer)(ev::BackupEvent{successor, 1, ev::Opened{}});
  (*observer)(ev::BackupEvent{successor, 1, ev::Closed{.still_to_copy = 0}});
  const auto now = static_cast<std::int64_t>(clock->wall_ms());

  node_up(*state);
  answer =
      folder_preview(*state, {.name = "Zed", .person_id = f.person.text(), .model = "iPhone 12"});
  EXPECT_EQ(answer.at("name"), "Anna");
  const json& items = answer.at("same_model");
  ASSERT_EQ(items.size(), 4u) << answer.dump(1);
  EXPECT_EQ(items[0].at("id"), successor.text());
  EXPECT_EQ(items[0].at("last_backup_ms"), now);
  EXPECT_EQ(items[1].at("id"), removed.text());
  EXPECT_EQ(items[1].at("last_backup_ms"), 2'000);
  EXPECT_EQ(items[1].at("removed"), true);
  EXPECT_EQ(items[2].at("last_backup_ms"), nullptr);
  EXPECT_EQ(items[3].at("last_backup_ms"), nullptr);
}

}  // namespace
}  // namespace qor_state::devices
