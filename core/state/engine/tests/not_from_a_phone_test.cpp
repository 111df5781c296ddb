/*
 * Checks how the engine state lists files that were put into the library's folder by hand, and how
 * it takes them in as photos. A test calls open_empty(), puts its files, calls scan() so that the
 * library learns of them, and then asks the state. Results are checked in up to three places: the
 * JSON answer, the events waiting on the bus receiver, and the rows of the index file itself. Only
 * one take-in may run at a time, and the flag behind that rule must clear after success and
 * failure alike. The pacing of progress events is checked on its own, without a library.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "qor/api/events/bus.hpp"
#include "qor/testkit/command.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";

// A JPEG of one grey pixel, unique by its comment.
std::string jpeg(int n) {
  static const std::string head =
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
  const std::string comment = "photo " + std::to_string(n);
  // The size byte counts the text and the two size bytes: "photo 7" has 7 characters, so 9 is
  // written. The upper byte is fixed at zero, so the text must stay within 253 characters.
  std::string out = head + "\xFF\xFE" + std::string(1, '\0') +
                    std::string(1, static_cast<char>(comment.size() + 2)) + comment;
  return out + "\xFF\xD9";
}

class NotFromAPhone : public StateTest {
 protected:
  // An empty library over "Photos" with the person folder "Sam", its first
  // scan done: files put in afterwards are listed, not taken in.
  void open_empty(StateSeams seams = {}) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_data = app_data;
    c.events = bus;
    state = EngineState::create(std::move(c), std::move(seams));
    Library lib = person_library();
    ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
    state->set_library(std::move(lib));
  }
  void scan() {
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(state->library()->scan(qor_library::scan::Scope::all()));
  }
  // Empties the receiver, so each call returns only what was sent since the call before.
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto e = seen.try_recv()) out.emplace_back((*e)->type, (*e)->data);
    return out;
  }

  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock, 4096);
  qor_api::events::Receiver seen = bus->subscribe();
  std::shared_ptr<EngineState> state;
};

TEST_F(NotFromAPhone, ThePagesOfTheList) {
  open_empty();
  auto empty = state->files_not_from_a_phone(0, 100);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (nlohmann::json{{"total", 0},
                                    {"in_person_folders", 0},
                                    {"not_media_in_person_folders", 0},
                                    {"items", nlohmann::json::array()},
                                    {"next_cursor", nullptr}}));
  // 119 photos and one PDF make 120 files. The page from 0 ends at cursor 50, and the page from
  // 100 holds the last 20 and no cursor. "x.jpg" sorts after every "p" name, so it is item 19
  // there.
  for (int i = 0; i < 119; ++i) put(fmt::format("Sam/p{:03}.jpg", i), jpeg(i));
  put("Sam/x.jpg", kPdf);
  scan();
  auto first = state->files_not_from_a_phone(0, 50);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["total"], 120);
  EXPECT_EQ((*first)["in_person_folders"], 120);
  EXPECT_EQ((*first)["items"].size(), 50u);
  EXPECT_EQ((*first)["next_cursor"], "50");
  const auto& item = (*first)["items"][0];
  EXPECT_EQ(item["path"], "Sam/p000.jpg");
  EXPECT_EQ(item["size_bytes"], jpeg(0).size());
  EXPECT_TRUE(item["id"].is_string());
  EXPECT_FALSE(item.contains("not_media"));
  auto last = state->files_not_from_a_phone(100, 50);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["items"].size(), 20u);
  EXPECT_EQ((*last)["next_cursor"], nullptr);
  EXPECT_EQ((*last)["items"][19]["path"], "Sam/x.jpg");
  EXPECT_EQ((*last)["items"][19]["not_media"], true);
  // Counted once its first bytes were read, on the page that holds it.
  EXPECT_EQ((*last)["not_media_in_person_folders"], 1);
}

TEST_F(NotFromAPhone, TakeInAnswersCountsAndTellsTheScreens) {
  open_empty();
  for (int i = 0; i < 150; ++i) put(fmt::format("Sam/p{:03}.jpg", i), jpeg(i));
  put("Sam/x.jpg", kPdf);
  put("Other/o.jpg", jpeg(1000));
  scan();
  // Throws away the events sent so far, so that the counts below belong to the take-in alone.
  events();
  auto r = state->take_in_files_not_from_a_phone();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      *r,
      (nlohmann::json{
          {"taken_in", 150},
          {"already_photos", 0},
          {"changed_or_gone", 0},
          {"stay_listed", 2},
          {"stay_listed_because",
           {{"not_in_a_person_folder", 1}, {"not_photos_or_videos", 1}, {"changed_or_gone", 0}}}}));
  std::uint64_t progress = 0, added = 0;
  for (const auto& [type, data] : events()) {
    if (type == "takein.progress") ++progress;
    if (type == "photos.added") {
      ++added;
      EXPECT_EQ(data["count"], 150);
    }
  }
  // Fewer than 200 files: one event each.
  EXPECT_EQ(progress, 151u);
  EXPECT_EQ(added, 1u);
  // Reads the index file from another process, so the count shows what was really written and not
  // just what the state answered.
  const auto rows = qor_testkit::run_command("sqlite3 '" + state->library()->index_path().string() +
                                             "' 'SELECT count(*) FROM photos'");
  EXPECT_EQ(rows.out, "150\n");

  // Nothing inside a person's folder: nothing taken in, no event.
  auto again = state->take_in_files_not_from_a_phone();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["taken_in"], 0);
  EXPECT_EQ((*again)["stay_listed"], 2);
  for (const auto& [type, data] : events()) EXPECT_NE(type, "photos.added");
}

TEST_F(NotFromAPhone, AFailedTakeInChangesNothingAndClearsTheFlag) {
  open_empty();
  put("Sam/a.jpg", jpeg(1));
  scan();
  const std::string db = "sqlite3 '" + state->library()->index_path().string() + "' ";
  // The trigger makes the database refuse each new photo row, so the take-in fails at its write.
  // The SQL stands in double quotes for the shell because it holds single quotes itself.
  ASSERT_EQ(qor_testkit::run_command(db + "\"CREATE TRIGGER no_photos BEFORE INSERT ON photos "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END\"")
                .status,
            0);
  auto failed = state->take_in_files_not_from_a_phone();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(qor_testkit::run_command(db + "'SELECT count(*) FROM photos'").out, "0\n");
  ASSERT_EQ(qor_testkit::run_command(db + "'DROP TRIGGER no_photos'").status, 0);
  // The same state is asked again; a flag left set by the failure would give the 409 of a running
  // take-in here.
  auto r = state->take_in_files_not_from_a_phone();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["taken_in"], 1);
}

TEST(TakeInProgress, AboutOneEventAPercent) {
  auto count = [](std::uint64_t total) {
    std::uint64_t n = 0;
    for (std::uint64_t done = 1; done <= total; ++done) n += take_in_progress_due(done, total);
    return n;
  };
  EXPECT_EQ(count(150), 150u);
  // One event for every 200 files: 20'000 / 200 = 100, and the last file is itself a multiple of
  // 200. With 20'001 the last file is not, so it adds one.
  EXPECT_EQ(count(20'000), 100u);
  EXPECT_TRUE(take_in_progress_due(20'000, 20'000));
  EXPECT_TRUE(take_in_progress_due(200, 20'000));
  EXPECT_FALSE(take_in_progress_due(201, 20'000));
  EXPECT_EQ(count(20'001), 101u);  // every 200th and the last
}

TEST_F(NotFromAPhone, OneTakeInAtATime) {
  std::latch inside(1), go_on(1);
  bool first = true;
  StateSeams seams;
  seams.taking_in = [&] {
    // Only the first take-in stops here. Later ones pass straight through, as counting `inside`
    // down below zero is undefined.
    if (!std::exchange(first, false)) return;
    inside.count_down();
    go_on.wait();
  };
  open_empty(std::move(seams));
  put("Sam/a.jpg", jpeg(1));
  scan();
  // The async policy forces a thread of its own; a deferred call would start only at get(), and
  // inside.wait() would never return.
  auto running =
      std::async(std::launch::async, [&] { return state->take_in_files_not_from_a_phone(); });
  inside.wait();
  auto second = state->take_in_files_not_from_a_phone();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status(), 409);
  EXPECT_EQ(second.error().message(), "files are being taken in");
  EXPECT_EQ(second.error().details().value_or(nullptr), (nlohmann::json{{"reason", "running"}}));
  go_on.count_down();
  auto done = running.get();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["taken_in"], 1);
  // The flag is clear again.
  EXPECT_TRUE(state->take_in_files_not_from_a_phone());
}

}  // namespace
}  // namespace qor_state::testing
