// Renaming devices, a phone folder's new name, another computer's role and
// removals over a real family record: what each check refuses without
// writing, the one entry each change writes (read back by Python's cbor2
// where it is installed), the phone folder moved on a real library, and
// the clock-skew stop that lets removals through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qor/library/core/create.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/state/devices/device_edits.hpp"
#include "qor/state/devices/devices.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_state::devices {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qor_net::shared::SharedRecord;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;
namespace tf = qor_net::testfamily;

// The entries are copied out, so the list can be used after the read has ended.
std::vector<qor_record::entry::Entry> entries_of(const SharedRecord& record) {
  return record.read([](const FamilyRecord& r) {
    std::vector<qor_record::entry::Entry> out;
    for (const auto& e : r.all_entries()) out.push_back(e);
    return out;
  });
}

// The entries of `type` among those written after `before` entries.
std::vector<qor_record::entry::Entry> written(const SharedRecord& record, std::size_t before,
                                              std::uint64_t type) {
  // `before` is the count taken earlier by entries_of and serves as an index: with 8 entries then
  // and 9 now, only all[8] is looked at. This relies on new entries coming after the old ones.
  auto all = entries_of(record);
  std::vector<qor_record::entry::Entry> out;
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].type() == type) out.push_back(all[i]);
  }
  return out;
}

// Gives the tests one family with devices in different states, and the parts that update_device
// and remove_device work with. The callbacks note their calls in `refreshes` and `forgotten`, so a
// test can see what an edit set off besides the entries it wrote.
class DeviceEditTest : public ::testing::Test {
 protected:
  DeviceEditTest() {
    // The order matters: a device is added before it signs or is the subject of a removal.
    // left_phone signs its own removal, while sold_phone is removed by the home. The removal test
    // needs both, since the first can still be reported lost and the second is unknown.
    f.write(f.home, {f.device_added(f.home, browser, tf::kBrowser)});
    f.write(f.home, {f.device_added(f.home, left_phone, tf::kPhone)});
    f.write(f.home, {f.device_added(f.home, sold_phone, tf::kPhone)});
    f.write(left_phone, {tf::TestFamily::removal(tf::id_of(left_phone), 4, 1)});
    f.write(f.home, {tf::TestFamily::removal(tf::id_of(sold_phone), 1)});
    // Three entries of the phone's own: its removal cuts its chain there.
    f.bulk(f.phone, 3);
  }

  // The parts as the device `me` (with its own record) lends them.
  EditParts parts_as(const tf::Key& me) {
    // The signer uses shared_ptr's aliasing constructor with an empty owner: it points at `me`
    // without owning it, and nothing is deleted at the end. The key must therefore outlive the
    // parts, as the fixture's own keys do.
    EditParts p{
        .record = SharedRecord(f.record_for(tf::id_of(me))),
        .signer = std::shared_ptr<const qor_record::crypto::Signer>(std::shared_ptr<void>(), &me),
        .me = tf::id_of(me),
        .clock = f.clock,
        .refresh_folders = {},
        .device_list = {},
        .forget = {}};
    // This and the other callbacks hold `this`, so the parts must not be used after the fixture is
    // gone.
    p.refresh_folders = [this] {
      ++refreshes;
      return folders_moved;
    };
    // The record handle and the id are captured by value because `p` is a local that is returned;
    // a reference to it would dangle.
    p.device_list = [record = p.record, me = p.me,
                     this]() -> std::expected<json, qor_api::errors::ApiError> {
      DeviceSources s(record, me);
      // Only tests that set up a library get folder names in the list.
      if (library) s.folders = library->folders();
      s.now_ms = static_cast<std::int64_t>(f.clock->wall_ms());
      return device_list(s);
    };
    p.forget = [this](const DeviceId& d) { forgotten.push_back(d); };
    return p;
  }

  // An empty message or field means "do not compare". The fatal assertions end only this helper,
  // so the calling test goes on after a failure.
  static void expect_error(const std::expected<json, qor_api::errors::ApiError>& got, int status,
                           std::string_view code, std::string_view message,
                           std::string_view field = {}, std::string_view problem = {}) {
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().status(), status) << got.error().body();
    EXPECT_EQ(got.error().code(), code) << got.error().body();
    if (!message.empty()) {
      EXPECT_EQ(got.error().message(), message) << got.error().body();
    }
    if (!field.empty()) {
      // Compared as a whole array, so an additional field in the answer fails the test as well.
      const json fields = json::array({{{"field", field}, {"problem", problem}}});
      ASSERT_TRUE(got.error().details()) << got.error().body();
      EXPECT_EQ(got.error().details()->at("fields"), fields);
    }
  }

  tf::TestFamily f;
  tf::Key browser = tf::key(0x31);
  tf::Key left_phone = tf::key(0x32);
  tf::Key sold_phone = tf::key(0x33);
  // Empty here; PhoneFolderTest fills it, and device_list then reads its folders.
  std::optional<qor_library::core::Library> library;
  // What the default refresh callback answers.
  bool folders_moved = true;
  int refreshes = 0;
  std::vector<DeviceId> forgotten;
};

// Runs a table of requests that must be refused, each under the identity of the device named in
// its row, and compares the error and the number of entries.
TEST_F(DeviceEditTest, RefusedUpdatesAnswerTheFirstFailingCheckAndWriteNothing) {
  const auto phone = tf::id_of(f.phone).text();
  const auto mirror = tf::id_of(f.mirror).text();
  // One character over the limit of 100, to test the edge; `huge` is far beyond it.
  const std::string long_name(101, 'x');
  const std::string huge(10'000, 'y');
  const struct {
    // The device that asks. Its own record and key are lent to the edit, so the same body can be
    // refused for different reasons depending on who sends it.
    const tf::Key* me;
    std::string target;
    json body;
    int status;
    const char* code;
    const char* message;
    const char* field;
    const char* problem;
  } cases[] = {
      {&f.home, phone, json::object(), 422, "validation_failed", "nothing to change", "name",
       "name, folder_name or role is required"},
      {&f.home,
       phone,
       {{"name", nullptr}, {"folder_name", nullptr}},
       422,
       "validation_failed",
       "nothing to change",
       "name",
       "name, folder_name or role is required"},
      {&f.home, phone, json::array({"name"}), 422, "validation_failed", "nothing to change", "name",
       "name, folder_name or role is required"},
      {&f.home, phone, {{"name", 5}}, 422, "validation_failed", "name", "name", "must be text"},
      {&f.home,
       phone,
       {{"name", "A"}, {"folder_name", {1}}},
       422,
       "validation_failed",
       "folder_name",
       "folder_name",
       "must be text"},
      {&f.home, phone, {{"role", true}}, 422, "validation_failed", "role", "role", "must be text"},
      {&f.home, "not a device", {{"name", "A"}}, 404, "not_found", "no such device", "", ""},
      {&f.home, phone + "0", {{"name", "A"}}, 404, "not_found", "no such device", "", ""},
      {&f.home,
       tf::id_of(sold_phone).text(),
       {{"name", "A"}},
       404,
       "not_found",
       "no such device",
       "",
       ""},
      {&f.home,
       tf::id_of(left_phone).text(),
       {{"name", "A"}},
       404,
       "not_found",
       "no such device",
       "",
       ""},
      {&f.mirror,
       phone,
       {{"name", "A"}},
       403,
       "role_not_allowed",
       "only a Photo home renames another device",
       "",
       ""},
      {&browser,
       phone,
       {{"folder_name", "A"}},
       403,
       "role_not_allowed",
       "only a computer renames a device folder",
       "",
       ""},
      {&f.phone,
       phone,
       {{"folder_name", "A"}},
       403,
       "role_not_allowed",
       "only a computer renames a device folder",
       "",
       ""},
      {&f.viewer,
       mirror,
       {{"role", "viewer"}},
       403,
       "role_not_allowed",
       "only a Photo home changes another computer's role",
       "",
       ""},
      {&f.home,
       phone,
       {{"role", "mirror"}},
       422,
       "validation_failed",
       "a phone has no role to change",
       "role",
       "only for a computer"},
      {&f.home, mirror, {{"role", "boss"}}, 422, "validation_failed", "", "", ""},
      {&f.home, tf::id_of(f.home).text(), {{"role", "mirror"}}, 409, "conflict", "", "", ""},
      {&f.home,
       phone,
       {{"name", " \t "}},
       422,
       "validation_failed",
       "name",
       "name",
       "1 to 100 characters"},
      {&f.home,
       phone,
       {{"name", long_name}},
       422,
       "validation_failed",
       "name",
       "name",
       "1 to 100 characters"},
      {&f.home,
       phone,
       {{"name", huge}},
       422,
       "validation_failed",
       "name",
       "name",
       "1 to 100 characters"},
      {&f.home,
       mirror,
       {{"folder_name", "Pictures"}},
       422,
       "validation_failed",
       "folder_name",
       "folder_name",
       "only a phone has a device folder"},
      {&f.home,
       phone,
       {{"folder_name", "    "}},
       422,
       "validation_failed",
       "folder_name",
       "folder_name",
       "not a usable folder name"},
      {&f.home,
       phone,
       {{"folder_name", "..."}},
       422,
       "validation_failed",
       "folder_name",
       "folder_name",
       "not a usable folder name"},
  };
  // Makes sure the browser's rows are refused because of a browser's role, and not because the
  // family was set up differently.
  ASSERT_EQ(parts_as(f.home).record.read(
                [&](const FamilyRecord& r) { return r.state().role(tf::id_of(browser)); }),
            qor_record::state::Role::browser);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + " on " + c.target);
    const auto parts = parts_as(*c.me);
    // Counted again for each row, on the record of the device that asks.
    const auto before = entries_of(parts.record).size();
    expect_error(update_device(parts, c.target, c.body), c.status, c.code, c.message, c.field,
                 c.problem);
    EXPECT_EQ(entries_of(parts.record).size(), before);
  }
  // No refused update got as far as refreshing the folders.
  EXPECT_EQ(refreshes, 0);
}

// Each accepted name is written as one entry, and the item returned already carries the stored
// form.
TEST_F(DeviceEditTest, ANameIsCleanedCountedAfterNfcAndWrittenOnlyWhenItChanges) {
  const auto parts = parts_as(f.home);
  const auto phone = tf::id_of(f.phone);
  // 99 letters and an e with its accent apart: 101 scalars that NFC makes 100.
  const std::string composed_to_100 = std::string(99, 'a') + "e\xcc\x81";
  // The order counts: each stored name differs from the one before, or no entry would be written.
  // The last one, the lone accent, is the current name that is sent again after the loop.
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {"  Den phone \n", "Den phone"},
      {std::string(100, 'n'), std::string(100, 'n')},
      {composed_to_100, std::string(99, 'a') + "\xc3\xa9"},
      // Inner control characters and a lone combining mark are text like
      // any other: the rules count them and keep them.
      {"Tab\x01Phone", "Tab\x01Phone"},
      {" \xcc\x81 ", "\xcc\x81"},
  };
  for (const auto& c : cases) {
    const auto before = entries_of(parts.record).size();
    const auto item = update_device(parts, phone.text(), {{"name", c.given}});
    ASSERT_TRUE(item) << item.error().body();
    EXPECT_EQ(item->at("name"), c.stored);
    EXPECT_EQ(item->at("id"), phone.text());
    // The key belongs to a change of folder_name and stays out of a plain rename.
    EXPECT_FALSE(item->contains("folder_renamed"));
    EXPECT_EQ(written(parts.record, before, qor_record::body::code::kDeviceRenamed).size(), 1u);
  }
  // The current name once more: nothing is written, the item still comes
  // back and the folders are still refreshed.
  const auto before = entries_of(parts.record).size();
  const int refreshed = refreshes;
  // Sent without the blanks this time; it equals the stored name, so only the refresh happens.
  const auto same = update_device(parts, phone.text(), {{"name", "\xcc\x81"}});
  ASSERT_TRUE(same) << same.error().body();
  EXPECT_EQ(entries_of(parts.record).size(), before);
  EXPECT_EQ(refreshes, refreshed + 1);

  // A Mirror renames itself.
  const auto mirror = parts_as(f.mirror);
  // The same Mirror is refused when it renames the phone in the test above; for its own name no
  // Photo home is needed.
  const auto own = update_device(mirror, tf::id_of(f.mirror).text(), {{"name", "Attic"}});
  ASSERT_TRUE(own) << own.error().body();
  EXPECT_EQ(own->at("name"), "Attic");
}

// Lets a second CBOR reader check the bytes, so that an error shared by this project's writer and
// reader would not go unnoticed.
TEST_F(DeviceEditTest, PythonCbor2ReadsTheRenameAndTheRemovalAsWritten) {
  // A non-zero result means that the interpreter or the module is missing; the test is then
  // skipped, not failed.
  if (std::system("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cbor2 is not installed";
  qor_testkit::TempDir dir("device-edits-cbor");
  const auto parts = parts_as(f.home);
  const auto phone = tf::id_of(f.phone);
  // Decomposed letters, a tab and blanks around: Python cleans the typed
  // name itself.
  const std::string typed = "\t Cafe\xcc\x81 \xe2\x9c\x93 phone  ";
  // Counted anew before each edit, so that `written` finds only that edit's entry.
  auto before = entries_of(parts.record).size();
  ASSERT_TRUE(update_device(parts, phone.text(), {{"name", typed}}));
  const auto renamed = written(parts.record, before, qor_record::body::code::kDeviceRenamed);
  // Fatal, because element 0 is used below and must exist.
  ASSERT_EQ(renamed.size(), 1u);
  before = entries_of(parts.record).size();
  ASSERT_TRUE(remove_device(parts, phone.text(), "lost_or_stolen"));
  const auto removed = written(parts.record, before, qor_record::body::code::kDeviceRemoved);
  ASSERT_EQ(removed.size(), 1u);

  // Saves the entry's own bytes unchanged, so Python reads just what the record holds.
  const auto save = [&](const char* name, const qor_record::entry::Entry& e) {
    const auto bytes = e.bytes();
    qor_testkit::write_file(dir.path() / name, std::string(bytes.begin(), bytes.end()));
  };
  save("renamed", renamed[0]);
  save("removed", removed[0]);
  // The name goes out as typed, not as stored; the script normalises and strips it on its own and
  // compares the result with the entry.
  qor_testkit::write_file(dir.path() / "typed", typed);
  // In an entry, key 6 holds the type and key 7 the body. The script expects type 5 for the rename
  // and 3 for the removal. A failing assert ends Python with a non-zero status, which the test
  // sees below.
  qor_testkit::write_file(dir.path() / "check.py", R"(import sys, unicodedata, cbor2
folder, device = sys.argv[1], bytes.fromhex(sys.argv[2])
typed = open(folder + '/typed', encoding='utf-8').read()
renamed = cbor2.loads(open(folder + '/renamed', 'rb').read())
removed = cbor2.loads(open(folder + '/removed', 'rb').read())
assert renamed[6] == 5 and removed[6] == 3, (renamed[6], removed[6])
assert renamed[7] == {0: device, 1: unicodedata.normalize('NFC', typed).strip()}, renamed[7]
# Lost or stolen, cut after the phone's own three entries.
assert removed[7] == {0: device, 1: 2, 2: 3}, removed[7]
)");
  std::string hex;
  // Two digits per byte, high half first: 0x3a gives "3" and then "a". The script turns the text
  // back with bytes.fromhex.
  for (auto b : phone.bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  const std::string cmd = "/usr/bin/python3 " + (dir.path() / "check.py").string() + " " +
                          dir.path().string() + " " + hex;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A change of role carries a new certificate inside its entry, and the test opens it to see who
// signed it, for whom and with which role.
TEST_F(DeviceEditTest, APhotoHomeChangesAnotherComputersRoleWithACertificateOfItsOwn) {
  const auto parts = parts_as(f.home);
  const auto mirror = tf::id_of(f.mirror);
  // Taken before the refused request too, so the later count of before + 1 also proves that the
  // refusal wrote nothing.
  auto before = entries_of(parts.record).size();
  const auto item = update_device(parts, mirror.text(), {{"role", "viewer"}, {"name", 7}});
  // A name that is not text is refused before the role is looked at.
  ASSERT_FALSE(item);
  const auto changed = update_device(parts, mirror.text(), {{"role", "viewer"}, {"name", "X"}});
  ASSERT_TRUE(changed) << changed.error().body();
  EXPECT_EQ(changed->at("role"), "viewer");
  // The role path leaves the name alone.
  EXPECT_NE(changed->at("name"), "X");
  const auto entries = written(parts.record, before, qor_record::body::code::kRoleChanged);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries_of(parts.record).size(), before + 1);
  // Key 2 of the body holds the certificate as a byte string; each step is asserted before the
  // next one dereferences it.
  const auto* cert = entries[0].body().get_u(2);
  ASSERT_NE(cert, nullptr);
  const auto* bytes = cert->as_bytes();
  ASSERT_NE(bytes, nullptr);
  // Verifying also yields the signer, which must be the home that made the change and not the
  // Mirror it speaks of.
  const auto verified = qor_record::cert::MemberCert::verify(*bytes);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->signer, tf::id_of(f.home));
  EXPECT_EQ(verified->cert.subject, mirror);
  EXPECT_EQ(verified->cert.role, tf::kViewer);

  // The same role again writes nothing.
  before = entries_of(parts.record).size();
  const auto again = update_device(parts, mirror.text(), {{"role", "viewer"}});
  ASSERT_TRUE(again) << again.error().body();
  EXPECT_EQ(entries_of(parts.record).size(), before);
}

// First the refusals, then the removals that succeed. The second part builds on itself: each step
// starts from the record the step before left.
TEST_F(DeviceEditTest, RemovalsRefuseInOrderAndWriteOneEntryWithTheCut) {
  const auto phone = tf::id_of(f.phone).text();
  // The reason is matched exactly, so a capital letter is refused. sold_phone is unknown even for
  // a loss, as the home has already removed it.
  const struct {
    const tf::Key* me;
    std::string target;
    std::string reason;
    int status;
    const char* code;
    const char* message;
  } refused[] = {
      {&f.home, phone, "Lost_or_stolen", 422, "validation_failed", "reason"},
      {&f.home, phone, "", 422, "validation_failed", "reason"},
      {&f.home, "zz", "lost_or_stolen", 404, "not_found", "no such device"},
      {&f.home, tf::id_of(f.home).text(), "sold_or_replaced", 409, "conflict",
       "cannot remove this computer itself"},
      {&f.home, tf::id_of(sold_phone).text(), "lost_or_stolen", 404, "not_found", "no such device"},
      {&f.mirror, phone, "sold_or_replaced", 403, "role_not_allowed",
       "only a Photo home removes a device"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target + " " + c.reason);
    const auto parts = parts_as(*c.me);
    const auto before = entries_of(parts.record).size();
    const auto got = remove_device(parts, c.target, c.reason);
    expect_error(got, c.status, c.code, c.message);
    // Only the two rows with a bad reason carry field details.
    if (c.status == 422) {
      EXPECT_EQ(got.error().details()->at("fields"),
                json::array({{{"field", "reason"},
                              {"problem", "must be lost_or_stolen or sold_or_replaced"}}}));
    }
    EXPECT_EQ(entries_of(parts.record).size(), before);
  }
  // A refused removal must not make the engine forget the device.
  EXPECT_TRUE(forgotten.empty());

  const auto parts = parts_as(f.home);
  const auto left = tf::id_of(left_phone);
  // A device that left by itself and was sold: nothing more to say.
  auto before = entries_of(parts.record).size();
  // left_phone is no longer a member, so a sale changes nothing: the answer is success, with no
  // entry and no call to forget.
  auto got = remove_device(parts, left.text(), "sold_or_replaced");
  ASSERT_TRUE(got) << got.error().body();
  EXPECT_EQ(*got, json({{"state", "removed"}}));
  EXPECT_EQ(entries_of(parts.record).size(), before);
  EXPECT_TRUE(forgotten.empty());
  // Lost or stolen, it is written down.
  got = remove_device(parts, left.text(), "lost_or_stolen");
  ASSERT_TRUE(got) << got.error().body();
  // `before` still holds from the step above, which wrote nothing.
  EXPECT_EQ(written(parts.record, before, qor_record::body::code::kDeviceRemoved).size(), 1u);
  // The whole list is compared, so forget ran once and for this device.
  EXPECT_EQ(forgotten, std::vector<DeviceId>{left});

  // A member phone, sold: removed with its cut, then unknown.
  before = entries_of(parts.record).size();
  got = remove_device(parts, phone, "sold_or_replaced");
  ASSERT_TRUE(got) << got.error().body();
  const auto removed = written(parts.record, before, qor_record::body::code::kDeviceRemoved);
  ASSERT_EQ(removed.size(), 1u);
  // Key 1 is the reason: 1 for a sale, where the Python test finds 2 for a loss. Key 2 is the cut,
  // 3 after the three entries the fixture wrote for the phone.
  EXPECT_EQ(removed[0].body().get_u(1)->as_uint(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(removed[0].body().get_u(2)->as_uint(), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(parts.record.read(
      [&](const FamilyRecord& r) { return r.state().is_member(tf::id_of(f.phone)); }));
  EXPECT_EQ(forgotten.back(), tf::id_of(f.phone));
  // For a device the home has removed, a second request is not found rather than repeated.
  expect_error(remove_device(parts, phone, "sold_or_replaced"), 404, "not_found", "no such device");
  const auto list = parts.device_list();
  // The list is built afresh from the same record, so the phone must be gone from it.
  for (const auto& item : list->at("items")) EXPECT_NE(item.at("id"), phone);
}

// Once a skewed clock is noted, a rename is refused with a reason the page can read, while a
// removal still goes through, so a lost phone can be shut out at once.
TEST_F(DeviceEditTest, AfterAClockSkewOnlyRemovalsAreWritten) {
  const auto parts = parts_as(f.home);
  // The note is about the Mirror, yet it stops the home's own rename.
  parts.record.note_clock(tf::id_of(f.mirror), true, f.clock->wall_ms());
  const auto before = entries_of(parts.record).size();
  const auto got = update_device(parts, tf::id_of(f.phone).text(), {{"name", "New"}});
  expect_error(got, 409, "conflict", "");
  EXPECT_EQ(got.error().details(), json({{"reason", "clock_skew"}}));
  EXPECT_EQ(entries_of(parts.record).size(), before);
  EXPECT_EQ(refreshes, 0);

  ASSERT_TRUE(remove_device(parts, tf::id_of(f.phone).text(), "lost_or_stolen"));
  // Counted from before the refused rename, which added nothing.
  EXPECT_EQ(written(parts.record, before, qor_record::body::code::kDeviceRemoved).size(), 1u);
  EXPECT_EQ(forgotten, std::vector<DeviceId>{tf::id_of(f.phone)});
}

// The phone's folder on a real library follows its new name at once, or
// waits while the library's maintenance runs and moves on the retry.
class PhoneFolderTest : public DeviceEditTest {
 protected:
  // Creates a real library in a temporary folder, using the ids of the test family so that both
  // describe the same family. `photos` is declared further down but is already built when this
  // body runs.
  PhoneFolderTest() {
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos.path();
    c.engine_version = "test";
    c.clock = f.clock;
    c.host = "test-host";
    qor_library::core::NewFamily nf;
    nf.family = f.identity(tf::id_of(f.home)).family.text();
    nf.genesis = f.genesis->hash().text();
    nf.root_key = tf::id_of(f.root).text();
    nf.family_name = "The Family";
    nf.role = "photo_home";
    nf.key_ref = json{{"store", "file"}};
    auto made = qor_library::core::Library::create(std::move(c), nf, {});
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed creation throws,
    // which ends the test as failed.
    if (!made) throw std::runtime_error(std::string(made.error().message()));
    // Kept in the base fixture, where device_list picks up its folders.
    library = std::move(made->library);
  }

  EditParts library_parts() {
    auto p = parts_as(f.home);
    // Replaces the base's fixed answer with a real one: the folder inputs are read from the record
    // as it is now and given to the library. The record handle is copied into the callback because
    // `p` is returned.
    p.refresh_folders = [this, record = p.record] {
      ++refreshes;
      return library->set_folders(record.read([](const FamilyRecord& r) {
        return qor_library::owners::FolderInputs::from_state(r.state());
      }));
    };
    return p;
  }

  // The path the library has for the phone at this moment; empty when it knows no folder for the
  // person or the phone. It is asked again after each rename.
  fs::path phone_folder() const {
    const auto folders = library->folders();
    const auto person = folders.person_folder(f.person);
    const auto phone = folders.phone_folder(f.person, tf::id_of(f.phone));
    if (!person || !phone) return {};
    return photos.path() / *person / *phone;
  }

  qor_testkit::TempDir photos{"qor-device-edits"};
};

TEST_F(PhoneFolderTest, ARenamedPhoneFolderMovesOnDiskOrWaitsForTheLibrarysMaintenance) {
  const auto parts = library_parts();
  // The library takes its folders from the record here; later refreshes are made by update_device.
  ASSERT_TRUE(parts.refresh_folders());
  const fs::path old_folder = phone_folder();
  ASSERT_FALSE(old_folder.empty());
  // The folder and a photo are put there by hand, so that a rename has something to move and the
  // move can be seen on disk.
  fs::create_directories(old_folder);
  qor_testkit::write_file(old_folder / "IMG_0001.JPG", "photo");

  // The blanks around the name are dropped, as the folder name below shows.
  auto item = update_device(parts, tf::id_of(f.phone).text(), {{"folder_name", " Kitchen "}});
  ASSERT_TRUE(item) << item.error().body();
  EXPECT_EQ(item->at("folder_renamed"), true);
  const fs::path kitchen = phone_folder();
  EXPECT_EQ(kitchen.filename(), "Kitchen");
  EXPECT_TRUE(fs::exists(kitchen / "IMG_0001.JPG"));
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_TRUE(item->at("folder_name").get<std::string>().ends_with("/Kitchen")) << item->dump();

  {
    // Held until the end of this block, so the library cannot move the folder during the update.
    const auto maintenance = library->lock_maintenance();
    item = update_device(parts, tf::id_of(f.phone).text(), {{"folder_name", "Garden"}});
    ASSERT_TRUE(item) << item.error().body();
    // The change of name itself succeeds; false says that the folder has not moved yet, and the
    // photo is still under Kitchen.
    EXPECT_EQ(item->at("folder_renamed"), false);
    EXPECT_TRUE(fs::exists(kitchen / "IMG_0001.JPG"));
  }
  // Must come after the block has released the maintenance lock. It completes the waiting rename
  // without another update.
  library->retry_folder_renames();
  EXPECT_EQ(phone_folder().filename(), "Garden");
  EXPECT_TRUE(fs::exists(phone_folder() / "IMG_0001.JPG"));
  // The folder was moved and not copied, so the old one is gone.
  EXPECT_FALSE(fs::exists(kitchen));
}

}  // namespace
}  // namespace qor_state::devices
