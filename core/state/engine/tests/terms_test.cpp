// Accepting the terms and the remembered folder, with a real library open
// and config.json in a temporary app-data folder.
#include <cstdlib>

#include "qor/testkit/log_capture.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

using nlohmann::json;

class TermsTest : public StateTest {
 protected:
  // A family opened and its folder remembered, as after first start.
  std::shared_ptr<EngineState> with_family(StateSeams seams = {}) {
    auto s = make(std::move(seams));
    auto lib = open_library();
    // Has to precede the next line, which moves `lib` away. It also creates the config.json
    // without which `accept_terms` answers 412, as NoFamilyCases shows.
    s->remember_folder(lib);
    s->set_library(std::move(lib));
    return s;
  }
};

TEST_F(TermsTest, NoVersionOrNullRecordsTheEnginesVersionInFileOrder) {
  // No version, null and the engine's own version must all end in the same record.
  for (const json& body :
       {json::object(), json{{"version", nullptr}}, json{{"version", "2026-10-12"}}}) {
    auto s = with_family();
    // Moves the clock past the set-up, so an acceptance stamped with an earlier time would not
    // match.
    clock->advance(std::chrono::seconds(1));
    auto r = s->accept_terms(body);
    ASSERT_TRUE(r) << r.error().message();
    // The result has two layers: the outer one tells failure, the inner one is empty when nothing
    // was recorded.
    ASSERT_TRUE(*r);
    const auto now = static_cast<std::int64_t>(clock->wall_ms());
    EXPECT_EQ(**r, (json{{"accepted_ms", now}, {"version", "2026-10-12"}}));
    EXPECT_EQ(s->terms_record(),
              (EngineState::TermsRecord{"2026-10-12", static_cast<std::uint64_t>(now)}));
    // The file's member order, read by an independent parser.
    const std::string cmd =
        "python3 -c 'import json,sys; print(\",\".join(json.load(open(sys.argv[1]))))' " +
        config_json().string() + " > " + (dir.path() / "keys.txt").string();
    // Python's json keeps the members in file order, whereas nlohmann::json sorts them and could
    // not show it. The two terms members must come after the four that were there before.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(qor_testkit::read_file(dir.path() / "keys.txt"),
              "v,main_folder,device,folder_instance,terms_version,terms_accepted_ms\n");
    EXPECT_EQ(s->remembered_folder(), photos);
    // Lets the library go before its folder is deleted; with config.json removed as well, the next
    // round begins as a first start.
    s->set_library(std::nullopt);
    fs::remove_all(photos);
    fs::remove(config_json());
  }
}

TEST_F(TermsTest, BadAndDifferentVersions) {
  auto s = with_family();
  const auto before = qor_testkit::read_file(config_json());
  // The second value has the shape of a date but a month 13. It still counts as a differing
  // version, 409, and not as a malformed one, 422.
  for (const char* v : {"2026-10-13", "2026-13-45"}) {
    auto r = s->accept_terms(json{{"version", v}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_EQ(r.error().message(), "the page and the engine differ");
    EXPECT_EQ(*r.error().details(),
              (json{{"reason", "terms_version_differs"}, {"engine_version", "2026-10-12"}}));
  }
  // A short year, a number, a boolean and a trailing space: the version must be a string of
  // exactly the date's form.
  for (const json& v : {json("26-10-12"), json(20261012), json(true), json("2026-10-12 ")}) {
    auto r = s->accept_terms(json{{"version", v}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), "version");
    EXPECT_EQ((*r.error().details())["fields"][0]["problem"], "must be a date, YYYY-MM-DD");
  }
  EXPECT_EQ(qor_testkit::read_file(config_json()), before);
}

TEST_F(TermsTest, NewerRecordedTermsAnswerNothingAndLeaveTheFile) {
  auto s = with_family();
  auto doc = json::parse(qor_testkit::read_file(config_json()));
  // A later date than the engine's 2026-10-12. It is written after the state was made, so the call
  // can only learn of it by reading the file again.
  doc["terms_version"] = "2027-01-01";
  doc["terms_accepted_ms"] = 5;
  qor_testkit::write_file(config_json(), doc.dump());
  const auto before = qor_testkit::read_file(config_json());
  auto r = s->accept_terms(json::object());
  ASSERT_TRUE(r);
  // Success with an empty inner value: newer terms are no error, but nothing is recorded over
  // them.
  EXPECT_FALSE(*r);
  EXPECT_EQ(qor_testkit::read_file(config_json()), before);
}

TEST_F(TermsTest, NoFamilyCases) {
  // A library open but no config.json yet.
  auto s = make();
  s->set_library(open_library());
  auto r = s->accept_terms(json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 412);
  EXPECT_EQ(r.error().message(), "no family yet");
  // A refused call must not create the file either.
  EXPECT_FALSE(fs::exists(config_json()));

  // No library at all.
  auto none = make()->accept_terms(json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no family yet");

  // No app-data folder.
  EngineStateConfig c;
  // `app_data` stays unset, which has its own message under the same 412.
  c.clock = clock;
  auto bare = EngineState::create(std::move(c))->accept_terms(json::object());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().status(), 412);
  EXPECT_EQ(bare.error().message(), "no app data folder");
}

TEST_F(TermsTest, AFailedWriteIs500AndLeavesTheFileAsItWas) {
  auto s =
      with_family({.write_step = [](std::string_view step, const fs::path&) -> std::error_code {
        // Only the step named "sync" fails; an empty error_code lets the others proceed.
        return step == "sync" ? std::make_error_code(std::errc::io_error) : std::error_code{};
      }});
  const auto before = qor_testkit::read_file(config_json());
  auto r = s->accept_terms(json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  // Just the start is compared, as the text of the underlying error follows it.
  EXPECT_TRUE(r.error().message().starts_with("the terms could not be kept: "))
      << r.error().message();
  EXPECT_EQ(qor_testkit::read_file(config_json()), before);
  // The failed acceptance must not linger in memory while the file lacks it.
  EXPECT_FALSE(s->terms_record());
}

TEST_F(TermsTest, AnUnreadablePointerFileShowsFirstStart) {
  auto& logs = qor_testkit::LogCapture::get();
  fs::create_directories(app_data);
  // One text is no JSON at all; the other is valid JSON whose terms members have the wrong types.
  // The second has a usable main_folder, yet one bad member discards the whole file.
  for (
      const char* text :
      {"not json",
       R"({"v":1,"main_folder":"/x","device":"d","folder_instance":"i","terms_version":7,"terms_accepted_ms":"x"})"}) {
    qor_testkit::write_file(config_json(), text);
    // The capture is shared by the rounds: the first round's message would otherwise satisfy the
    // second.
    logs.clear();
    auto s = make();
    EXPECT_FALSE(s->remembered_folder()) << text;
    EXPECT_FALSE(s->terms_record()) << text;
    EXPECT_FALSE(s->missing_main_folder());
    EXPECT_FALSE(
        logs.with_message("the app's pointer file could not be read; first start is shown").empty())
        << text;
  }
}

TEST_F(TermsTest, AMissingMainFolderIsShownUntilFirstStartIsDone) {
  auto s = with_family();
  s->set_library(std::nullopt);
  fs::remove_all(photos);
  EXPECT_EQ(s->missing_main_folder(), photos);
  EXPECT_EQ(s->engine_info()["folder_conflict"],
            (json{{"main_folder", photos.string()}, {"reason", "folder_missing"}}));
  // The folder is still gone at this point; it is the step alone that silences the report.
  s->set_step(Step::done);
  EXPECT_FALSE(s->missing_main_folder());
  // A pending start over hides both facts.
  s->set_step(Step::family);
  // The running state notices the file without being made anew.
  qor_testkit::write_file(app_data / "start-over.json", "{}");
  EXPECT_TRUE(s->start_over_pending());
  EXPECT_FALSE(s->remembered_folder());
  EXPECT_FALSE(s->missing_main_folder());
}

}  // namespace
}  // namespace qor_state::testing
