// The mass-change guard as the page sees it on the Photo home, over real
// guard files in the library's drives folder (read back by jq) and the
// library's own guard: the first tripped drive shown, the answer going to
// every drive, and the library's stop shown and confirmed when no drive
// has tripped.

#include "qor/state/drives/guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/testkit/command.hpp"

namespace drives_test {
namespace {

class BackupGuard : public Drives {
 protected:
  fs::path guard_file(const DriveId& id) {
    return sm::drives_folder(*lib) / (id.text() + ".guard.json");
  }
  // A pass of the drive meets a change of 600 of its 1,000 files.
  void trip(const DriveId& id, std::uint64_t at_ms) {
    fs::create_directories(sm::drives_folder(*lib));
    qor_roles::usb::guard::MassGuard guard(guard_file(id), sfs);
    auto verdict = guard.check(at_ms, 600, 1'000, {"Mum/" + id.text() + ".png"});
    ASSERT_TRUE(verdict.has_value());
    ASSERT_FALSE(verdict->proceed());
  }
  // jq's verdict on a guard file: "open", "approved" or "untouched".
  std::string jq(const DriveId& id) {
    const auto r = qor_testkit::run_command(
        "jq -r 'if .triggered then \"open\" elif .approved then \"approved\" else \"untouched\" "
        "end' '" +
        guard_file(id).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  std::string answer(const std::expected<json, ApiError>& r) {
    return r ? r->dump() : error_of(r.error());
  }
};

TEST_F(BackupGuard, the_first_tripped_drive_is_shown_and_the_answer_goes_to_every_drive) {
  const auto a = drive_id(0xa1);
  const auto b = drive_id(0xb2);
  record_drive(a, "Stick");
  record_drive(b, "Disk");
  trip(b, 2'000);
  trip(a, 3'000);
  const auto state = home();  // no drive is plugged in: the guard files are read all the same

  const json shown{{"triggered", true},
                   {"at_ms", 3'000},
                   {"changed_files", 600},
                   {"files_total", 1'000},
                   {"examples", {"Mum/" + a.text() + ".png"}},
                   {"mirror_id", a.text()}};
  EXPECT_EQ(answer(sm::guard_state(*state)), shown.dump()) << "the record's first drive";
  EXPECT_EQ(sm::usb_trips(*sm::usb_home(*state)).size(), 2U);

  EXPECT_EQ(answer(sm::guard_resolve(*state, false)), shown.dump());
  EXPECT_EQ(jq(a), "open");
  EXPECT_EQ(jq(b), "open");

  EXPECT_EQ(answer(sm::guard_resolve(*state, true)), R"({"triggered":false})");
  EXPECT_EQ(jq(a), "approved");
  EXPECT_EQ(jq(b), "approved");
  EXPECT_TRUE(sm::usb_trips(*sm::usb_home(*state)).empty());
}

TEST_F(BackupGuard, the_librarys_own_stop_shows_without_a_time_and_going_on_confirms_it) {
  record_drive(drive_id(0xa1), "Stick");
  const auto state = home();
  EXPECT_EQ(answer(sm::guard_state(*state)), R"({"triggered":false})");

  const std::vector<std::string> examples{"Mum/p0.png"};
  ASSERT_TRUE(lib->note_changes(1'000'000, examples).has_value());
  ASSERT_TRUE(lib->mass_change_paused());
  const auto shown = json::parse(answer(sm::guard_state(*state)));
  EXPECT_EQ(shown.at("triggered"), true);
  EXPECT_EQ(shown.at("at_ms"), nullptr);
  EXPECT_FALSE(shown.contains("mirror_id"));

  EXPECT_EQ(answer(sm::guard_resolve(*state, false)), shown.dump());
  EXPECT_TRUE(lib->mass_change_paused());
  EXPECT_EQ(answer(sm::guard_resolve(*state, true)), R"({"triggered":false})");
  EXPECT_FALSE(lib->mass_change_paused());
}

TEST_F(BackupGuard, a_computer_that_is_no_photo_home_answers_of_its_own_guard) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  trip(a, 3'000);
  // A Viewer's own guard has not tripped; the drives are not its concern.
  const auto viewer = engine(TestFamily::id(f.viewer));
  EXPECT_EQ(answer(sm::guard_state(*viewer)), R"({"triggered":false})");
  EXPECT_EQ(answer(sm::guard_resolve(*viewer, true)), R"({"triggered":false})");
  EXPECT_EQ(jq(a), "open");
  // No family member at all: the Photo home check answers.
  const auto stranger = engine(TestFamily::id(f.phone));
  EXPECT_EQ(answer(sm::guard_state(*stranger)),
            "403 role_not_allowed only a Photo home manages a backup drive");
}

}  // namespace
}  // namespace drives_test
