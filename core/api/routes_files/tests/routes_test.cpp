// The open, reveal and not-from-a-phone routes served on 127.0.0.1 through
// every layer of the local API, over a real library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qor/api/routes_files/routes.hpp"
#include "qor/open_in_system/system_programs.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::routes_files {
namespace {

using nlohmann::json;
using qor_api::testing::Reply;
using qor_api::testing::Served;
namespace fs = std::filesystem;

// The dumped body goes into the failure message, so a wrong answer shows what the route really
// said.
void expect_error(const Reply& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.body.dump();
  EXPECT_EQ(r.body["error"]["message"], message) << r.body.dump();
}

// Instead of a desktop program, the engine gets a small shell script that writes down its
// arguments. Tests then read the calls file to see which path would have been opened.
class FileRoutes : public qor_state::testing::StateTest {
 protected:
  std::shared_ptr<qor_state::EngineState> engine(bool headless) {
    const fs::path program = dir.path() / "xdg-open";
    // Each launch appends one line, so the file keeps the launches in order. The script needs the
    // execute bits set below to be started at all.
    qor_testkit::write_file(program, "#!/bin/sh\necho \"$@\" >> " + calls.string() + "\n");
    ::chmod(program.c_str(), 0755);
    qor_open_in_system::HostFacts f;
    f.opener = program;
    qor_state::StateSeams seams;
    seams.opener = std::make_shared<qor_open_in_system::SystemPrograms>(f, clock);
    qor_state::EngineStateConfig c;
    c.clock = clock;
    c.app_data = app_data;
    c.headless = headless;
    return qor_state::EngineState::create(std::move(c), std::move(seams));
  }
  // Created by the script's first run only, so a missing file means nothing was launched.
  fs::path calls = dir.path() / "calls";
};

// The engine has no library here. A 400 therefore shows that the request was refused before the
// engine looked for a family, which would have given 412.
TEST_F(FileRoutes, RequestsAreCheckedBeforeTheFamily) {
  Served api(add_routes, {engine(false), nullptr, nullptr, {}});
  expect_error(api.call("POST", "/api/v1/photos/bad/open"), 400, "bad hash");
  expect_error(api.call("POST", "/api/v1/photos/bad/reveal"), 400, "bad hash");
  // 64 hex digits parse as a hash, so this request gets past the check and reaches the engine's
  // own refusal.
  const std::string none = "/api/v1/photos/" + std::string(64, 'a');
  expect_error(api.call("POST", none + "/open"), 412, "no family yet: finish first start");
  struct Case {
    const char* body;
    const char* message;
  };
  // The cases cover a word in the wrong case, no word, an id that does not parse, an absent id and
  // an id that is a number instead of a string.
  const Case folders[] = {
      {R"({"which":"Main"})", "which is main, person, device or camera"},
      {R"({})", "which is main, person, device or camera"},
      {R"({"which":"person","person_id":"x"})", "bad person_id"},
      {R"({"which":"device"})", "bad device_id"},
      {R"({"which":"camera","camera_id":5})", "bad camera_id"},
  };
  for (const auto& c : folders)
    expect_error(api.call("POST", "/api/v1/folders/open", c.body), 400, c.message);
  // 9223372036854775808 is one more than the largest 64-bit signed value, and "1.0" has text left
  // after its digits.
  for (const char* id :
       {R"({"id":5})", R"({"id":""})", R"({"id":"+"})", R"({"id":"--5"})", R"({"id":"+-5"})",
        R"({"id":"9223372036854775808"})", R"({"id":"1.0"})", R"({})"})
    expect_error(api.call("POST", "/api/v1/files/not-from-a-phone/reveal", id), 400, "bad id");
  // The paging refusals are the common ones.
  EXPECT_EQ(api.call("GET", "/api/v1/files/not-from-a-phone?limit=0").status, 422);
}

// A library is set, so 412 is ruled out. Neither the hash nor the id -5 belongs to a file put
// here, yet the answer is 501 and not 404: being headless is refused before any lookup.
TEST_F(FileRoutes, AHeadlessEngineAnswers501) {
  auto state = engine(true);
  state->set_library(person_library());
  Served api(add_routes, {state, nullptr, nullptr, {}});
  const std::string hash = "/api/v1/photos/" + std::string(64, 'a');
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {hash + "/open", ""},
           {hash + "/reveal", ""},
           {"/api/v1/folders/open", R"({"which":"main"})"},
           {"/api/v1/files/not-from-a-phone/reveal", R"({"id":"-5"})"}}) {
    expect_error(api.call("POST", path, body.empty() ? std::nullopt : std::optional(body)), 501,
                 "needs a local window or local rights");
  }
  EXPECT_FALSE(fs::exists(calls));
}

// One library is taken through the whole path: files are listed page by page, one is revealed, all
// are taken in, and then the photo and folder routes work on them. The steps depend on each other,
// so their order matters.
TEST_F(FileRoutes, ListRevealAndTakeIn) {
  auto state = engine(false);
  auto lib = person_library();
  ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
  // Each file gets its own number as content, and the zero-padded names sort in the order of the
  // numbers. The files are put between the two scans, so it is the second that finds them.
  for (int i = 0; i < 250; ++i) put(fmt::format("Sam/p{:03}.jpg", i), jpeg_like(std::to_string(i)));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
  state->set_library(std::move(lib));
  Served api(add_routes, {state, nullptr, nullptr, {}});

  std::vector<json> cursors;
  std::string cursor;
  std::size_t items = 0;
  for (int page = 0; page < 3; ++page) {
    auto r = api.call("GET", "/api/v1/files/not-from-a-phone?limit=100" +
                                 (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    items += r.body["items"].size();
    cursors.push_back(r.body["next_cursor"]);
    // The last page has a null cursor, which must not be read as a string.
    if (r.body["next_cursor"].is_string()) cursor = r.body["next_cursor"];
    EXPECT_FALSE(r.body["items"][0].contains("not_media"));
  }
  // 250 files at 100 a page give pages of 100, 100 and 50. The cursor is the next offset as text,
  // and null once nothing follows.
  EXPECT_EQ(cursors, (std::vector<json>{"100", "200", nullptr}));
  EXPECT_EQ(items, 250u);

  auto first = api.call("GET", "/api/v1/files/not-from-a-phone?limit=1");
  const std::string id = first.body["items"][0]["id"];
  // The listed id is sent back with a "+" in front, so the optional sign is tried through the
  // whole route and not just in the parser.
  EXPECT_EQ(
      api.call("POST", "/api/v1/files/not-from-a-phone/reveal", R"({"id":"+)" + id + "\"}").status,
      204);
  // Revealing hands the program the folder that holds the file, not the file itself.
  EXPECT_EQ(qor_testkit::read_file(calls), fs::canonical(photos / "Sam").string() + "\n");
  // -5 is a well-formed id, so it passes the parser and the refusal is a 404 from the lookup
  // instead of a 400.
  expect_error(api.call("POST", "/api/v1/files/not-from-a-phone/reveal", R"({"id":"-5"})"), 404,
               "no such file");

  auto taken = api.call("POST", "/api/v1/files/not-from-a-phone/take-in");
  ASSERT_EQ(taken.status, 200) << taken.body.dump();
  EXPECT_EQ(taken.body["taken_in"], 250);
  auto after = api.call("GET", "/api/v1/files/not-from-a-phone");
  EXPECT_EQ(after.body["total"], 0);

  // Photos and folders now.
  auto hashes = state->library()->with_index(
      [](qor_library::index::Index& ix) { return ix.file_by_path("Sam/p000.jpg"); });
  ASSERT_TRUE(hashes && *hashes && (*hashes)->hash);
  const std::string photo = "/api/v1/photos/" + (*hashes)->hash->text();
  // Drops the line left by the reveal above, so the file holds just the three launches that
  // follow.
  fs::remove(calls);
  EXPECT_EQ(api.call("POST", photo + "/open").status, 204);
  EXPECT_EQ(api.call("POST", photo + "/reveal").status, 204);
  EXPECT_EQ(api.call("POST", "/api/v1/folders/open",
                     R"({"which":"person","person_id":")" + sam.text() + "\"}")
                .status,
            204);
  const std::string folder = fs::canonical(photos / "Sam").string();
  // Opening a photo passes the file's path. Revealing it and opening the person's folder both pass
  // the folder, hence the same line twice.
  EXPECT_EQ(qor_testkit::read_file(calls), folder + "/p000.jpg\n" + folder + "\n" + folder + "\n");
  // This well-formed id has no folder in the library, so it gets past the parser and is refused
  // while the camera's folder is looked up.
  qor_record::ids::SourceId camera;
  camera.bytes.fill(3);
  auto r = api.call("POST", "/api/v1/folders/open",
                    R"({"which":"camera","camera_id":")" + camera.text() + "\"}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["message"], "the camera has no folder yet");
}

TEST(FileIds, OneOptionalSign) {
  EXPECT_EQ(parse_file_id("5"), 5);
  EXPECT_EQ(parse_file_id("+5"), 5);
  EXPECT_EQ(parse_file_id("-5"), -5);
  EXPECT_EQ(parse_file_id("-9223372036854775808"), INT64_MIN);
  // Parsing does not skip spaces, so " 5" fails at its first character, while "0x5" reads the 0
  // and stops at the x.
  for (std::string_view bad :
       {"", "+", "-", "--5", "+-5", "-+5", " 5", "5 ", "0x5", "9223372036854775808"})
    EXPECT_EQ(parse_file_id(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qor_api::routes_files
