// The control routes over a real socket on 127.0.0.1: light reads on a
// hand-moved clock, statuses and bodies, the firewall job, the access
// checks and the engine host's refusals without a family.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qor/api/control_routes/control_routes.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/state/engine_state.hpp"
#include "qor/applog/crash.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/clock/wait.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "served.hpp"

namespace qor_api::control_routes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Reply;
using testing::Served;

// The engine host with the operations a test scripts; the memo, the clock
// and everything not scripted are the real engine state's.
class ScriptedHost : public EngineControlHost {
 public:
  using EngineControlHost::EngineControlHost;

  // Counts each read, scripted or not, since people reads do not appear in `calls`.
  Value people() override {
    ++people_reads;
    return people_read ? people_read() : EngineControlHost::people();
  }
  Value devices() override { return devices_read ? devices_read() : EngineControlHost::devices(); }
  Value update_device(std::string_view id, const json& body) override {
    std::lock_guard lock(mu);
    calls.push_back({{"op", "update_device"}, {"id", id}, {"body", body}});
    return json{{"id", id}, {"name", body.value("name", "")}};
  }
  // The call is recorded before the reason is checked, so refused removals show up in `calls` as
  // well.
  Value remove_device(std::string_view id, std::string_view reason) override {
    std::lock_guard lock(mu);
    calls.push_back({{"op", "remove_device"}, {"id", id}, {"reason", reason}});
    if (reason != "lost_or_stolen" && reason != "sold_or_replaced")
      return std::unexpected(ApiError::bad_field("reason", "out_of_range"));
    return json{{"state", "removed"}};
  }
  Value folder_preview(const PreviewQuery& q) override {
    std::lock_guard lock(mu);
    preview = q;
    return json{{"folder", q.name.value_or("?")}};
  }
  Value open_pairing() override {
    return json{{"pairing_id", "pr_1"}, {"expires_ms", 1}, {"state", "open"}};
  }
  Done cancel_pairing(std::string_view id) override {
    std::lock_guard lock(mu);
    calls.push_back({{"op", "cancel_pairing"}, {"id", id}});
    return {};  // an ended session counts as cancelled
  }
  Value confirm_pairing(std::string_view id, const json& body) override {
    return json{{"state", "done"}, {"id", id}, {"body", body}};
  }
  Value open_move() override { return json{{"pairing_id", "pr_move"}, {"state", "open"}}; }
  // An absent body is recorded as the string "none", which keeps it apart from an empty JSON
  // object.
  Value camera_import(std::string_view id, const std::optional<json>& body) override {
    std::lock_guard lock(mu);
    calls.push_back({{"op", "camera_import"}, {"id", id}, {"body", body ? *body : "none"}});
    return json{{"started", true}};
  }
  // Throws where the other operations return an error, to exercise how the route answers an
  // exception.
  Done camera_open_folder(std::string_view) override {
    throw std::runtime_error("the file manager went away");
  }
  Value network_diagnostics(bool renew) override { return json{{"renewed", renew}}; }
  std::optional<std::filesystem::path> firewall_helper() const override { return helper; }
  // Blocks until the test releases it, which keeps a firewall job in the running state for as long
  // as the test needs. The wait comes after the lock is given up: with `mu` held, take_calls and
  // every recording operation would block too. The returned "failed" ends up as the job's result.
  std::string firewall_step(const std::filesystem::path&,
                            const std::optional<std::string>& profile) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({{"op", "firewall_step"}, {"profile", profile ? json(*profile) : json()}});
    }
    step_release.wait();
    return "failed";
  }

  // Empties the list as it returns it, so a second call shows only what was recorded since the
  // first.
  json take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, json::array());
  }

  // While this is empty, people() falls through to the engine host. The tests replace it between
  // requests, or before the first one.
  std::function<Value()> people_read;
  std::function<Value()> devices_read;
  std::atomic<int> people_reads{0};
  std::optional<std::filesystem::path> helper;
  // A shared future can be waited on by more than one step, and once released it lets later steps
  // through at once.
  std::shared_future<void> step_release;
  // Guards `calls` and `preview`, which the operations write while serving a request and the test
  // reads.
  std::mutex mu;
  json calls = json::array();
  std::optional<PreviewQuery> preview;
};

// The test body and the server it starts share one manual clock, engine state and job store, so a
// test can move time, drop remembered answers or look up a job without a request. scripted()
// serves the routes over the ScriptedHost, real() over the host that add_routes uses by itself. No
// family is set up, so whatever is not scripted meets an engine in its first run.
class ControlRoutesTest : public ::testing::Test {
 protected:
  ControlRoutesTest() {
    qor_engine::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data.path();
    engine = state::EngineState::create(std::move(c));
    host = std::make_shared<ScriptedHost>(engine);
    // get_future may be called only once per promise, so the future is turned into a shared one
    // here.
    host->step_release = release.get_future().share();
  }
  // A test that stops at a failed ASSERT may leave a firewall step waiting; this lets it go on.
  ~ControlRoutesTest() override { release_step(); }

  server::AppState app_state() {
    server::AppState s;
    s.engine = engine;
    s.jobs = jobs;
    return s;
  }
  std::unique_ptr<Served> scripted() {
    return std::make_unique<Served>(
        [h = host](server::Router& r) {
          // Each request gets the same host, so what the operations record is visible through
          // `host`. The captured pointer keeps the host alive as long as the routes.
          add_routes(r, [h](const server::AppState&) -> std::shared_ptr<ControlHost> { return h; });
        },
        app_state());
  }
  std::unique_ptr<Served> real() {
    return std::make_unique<Served>([](server::Router& r) { add_routes(r); }, app_state());
  }
  // Called by a test and again by the destructor; the flag is needed because a second set_value on
  // the promise throws.
  void release_step() {
    if (!released) {
      released = true;
      release.set_value();
    }
  }

  // A read that takes `d` on the hand-moved clock.
  std::function<Value()> read_taking(std::chrono::milliseconds d, json value) {
    return [this, d, value]() -> Value {
      // Counted before the wait begins, so a test can tell that the read is under way and act in
      // the middle of it.
      started.fetch_add(1);
      qor_clock::ClockWait wait(clock);
      std::unique_lock lock(wait.mutex());
      // The condition stays false, so nothing but the clock moving on by `d` ends the wait.
      wait.wait_for(lock, d, [] { return false; });
      return value;
    };
  }

  // Moves the clock in 10 ms steps until the answer is there; the time
  // moved.
  std::chrono::milliseconds advance_until(std::future<Reply>& reply,
                                          std::chrono::milliseconds limit = 10s) {
    // Each round gives the server up to 3 ms of real time before the clock moves on, so the result
    // can overshoot the true moment by some steps. At the default limit, after 1000 rounds, it
    // returns with the reply still pending, and a get() on that reply then blocks until the answer
    // comes.
    std::chrono::milliseconds moved{0};
    while (moved < limit && reply.wait_for(3ms) != std::future_status::ready) {
      clock->advance(10ms);
      moved += 10ms;
    }
    return moved;
  }

  // Asks the engine's memo directly, so looking does not itself start a read. Nothing remembered
  // gives nullopt.
  std::optional<json> remembered(std::string_view key) {
    return engine->recall_answer(key, kLightMaxAgeMs);
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_testkit::TempDir app_data{"control-routes"};
  std::shared_ptr<state::EngineState> engine;
  std::shared_ptr<jobs::JobStore> jobs = std::make_shared<jobs::JobStore>();
  std::shared_ptr<ScriptedHost> host;
  std::promise<void> release;
  bool released = false;
  std::atomic<int> started{0};
};

json people(std::string_view name) { return json{{"items", json::array({{{"name", name}}})}}; }

// A request written by hand: any headers, any body, and no token unless
// the test adds one.
Reply raw(Served& api, const std::string& head_lines, const std::string& body = {}) {
  // `head_lines` must start with the request line, and each of its lines must end in a line break,
  // because Host and the other fixed headers are joined straight onto it. Content-Length is sent
  // even without a body, as 0.
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  sock.connect({asio::ip::address_v4::loopback(), api.port()});
  const std::string req =
      head_lines + "Host: 127.0.0.1:" + std::to_string(api.port()) +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(sock, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  // Reads until the server closes, which the Connection: close header asks for. The end of the
  // stream is reported through `ec`, so an error here is the normal case and is not checked.
  asio::read(sock, asio::dynamic_buffer(got), ec);
  Reply r;
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 401 ..." gives 401. If
  // fewer than nine characters arrived, substr throws and the test fails.
  r.status = std::stoi(got.substr(9, 3));
  const std::string text = got.substr(got.find("\r\n\r\n") + 4);
  // An empty body becomes JSON null, since parsing an empty text would throw.
  r.body = text.empty() ? json() : json::parse(text);
  return r;
}

std::string auth(Served& api) { return "Authorization: Bearer " + api.token() + "\r\n"; }

// An empty `message` means that the text is not compared, for answers where only status and code
// matter.
void expect_error(const Reply& r, int status, std::string_view code, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.body.dump();
  EXPECT_EQ(r.body["error"]["code"], code) << r.body.dump();
  if (!message.empty()) {
    EXPECT_EQ(r.body["error"]["message"], message) << r.body.dump();
  }
}

constexpr std::string_view kNotJsonType =
    "the body must be JSON with Content-Type application/json";
constexpr std::string_view kWrongJson = "the request is not valid: wrong JSON or a wrong value";

// --- light reads

TEST_F(ControlRoutesTest, FirstReadWaitsForItsFreshAnswer) {
  auto api = scripted();
  host->people_read = read_taking(2s, people("Sam"));
  auto reply = std::async(std::launch::async, [&] { return api->call("GET", "/api/v1/people"); });
  const auto moved = advance_until(reply);
  // Nothing is remembered yet that could stand in, so the answer cannot come before the read's
  // full 2 s.
  EXPECT_GE(moved, 2s);
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, people("Sam"));
  EXPECT_EQ(remembered("people"), people("Sam"));
}

TEST_F(ControlRoutesTest, SlowReadAnswersTheMemoAndReplacesItLater) {
  auto api = scripted();
  host->people_read = [] { return Value(people("Sam")); };
  ASSERT_EQ(api->call("GET", "/api/v1/people").body, people("Sam"));
  // Ages the remembered list, but not so far that it could no longer be used: it is still the
  // answer expected below.
  clock->advance(10s);

  host->people_read = read_taking(2s, people("Alex"));
  auto reply = std::async(std::launch::async, [&] { return api->call("GET", "/api/v1/people"); });
  const auto moved = advance_until(reply);
  // The request gives the fresh read at least 250 ms on the clock before it falls back on the
  // remembered list, and the answer must be there before the read's own 2 s are over.
  EXPECT_GE(moved, 250ms);
  EXPECT_LT(moved, 2s);
  EXPECT_EQ(reply.get().body, people("Sam"));
  // The slow read is still running here, so the old list has not been replaced.
  EXPECT_EQ(remembered("people"), people("Sam"));

  // The read goes on and its list replaces the remembered one.
  auto rest = moved;
  // Counting goes on from `moved`, because the read began with the request: after an answer at 260
  // ms about 1.74 s are left. The 10 s limit keeps a list that never arrives from hanging the
  // test.
  while (remembered("people") != people("Alex") && rest < 10s) {
    clock->advance(10ms);
    rest += 10ms;
    // The clock is moved by hand, but storing the list takes real time on another thread.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(rest, 2s);
  EXPECT_EQ(remembered("people"), people("Alex"));
}

TEST_F(ControlRoutesTest, AfterTheAnswersWereDroppedTheRequestWaits) {
  auto api = scripted();
  host->people_read = [] { return Value(people("Sam")); };
  ASSERT_EQ(api->call("GET", "/api/v1/people").status, 200);
  clock->advance(10s);
  // The same slow read as in the test before, but with no list to fall back on: the request now
  // has to wait the whole 2 s instead of answering early.
  engine->forget_light_answers();

  host->people_read = read_taking(2s, people("Alex"));
  auto reply = std::async(std::launch::async, [&] { return api->call("GET", "/api/v1/people"); });
  EXPECT_GE(advance_until(reply), 2s);
  EXPECT_EQ(reply.get().body, people("Alex"));
}

TEST_F(ControlRoutesTest, ReadAcrossADropAnswersButIsNotRemembered) {
  auto api = scripted();
  host->people_read = read_taking(2s, people("Alex"));
  auto reply = std::async(std::launch::async, [&] { return api->call("GET", "/api/v1/people"); });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  // Has to fall inside the read, which is why the loop above waits for `started`. A drop before
  // the read began would not show that a result begun earlier is kept out of the memo.
  engine->forget_light_answers();
  advance_until(reply);
  // The waiting client still gets the list; only remembering it is ruled out.
  EXPECT_EQ(reply.get().body, people("Alex"));
  EXPECT_EQ(remembered("people"), std::nullopt);
}

TEST_F(ControlRoutesTest, FailuresAreAnsweredDespiteAMemo) {
  auto api = scripted();
  host->people_read = [] { return Value(people("Sam")); };
  ASSERT_EQ(api->call("GET", "/api/v1/people").status, 200);
  clock->advance(10s);

  // A refusal returned as a value keeps its own status and message, although a usable list is
  // remembered.
  host->people_read = [] { return Value(std::unexpected(ApiError::precondition_failed("gone"))); };
  expect_error(api->call("GET", "/api/v1/people"), 412, "precondition_failed", "gone");
  host->people_read = []() -> Value { throw std::runtime_error("the index broke"); };
  const auto thrown = api->call("GET", "/api/v1/people");
  // No exact message is given, because the thrown text is only looked for as a part of it below.
  expect_error(thrown, 500, "internal", "");
  EXPECT_NE(thrown.body["error"]["message"].get<std::string>().find("the index broke"),
            std::string::npos);
  // Neither failure replaced the remembered list.
  EXPECT_EQ(remembered("people"), people("Sam"));
}

TEST_F(ControlRoutesTest, StatusAndDevicesAreLightReadsToo) {
  auto api = scripted();
  auto status = api->call("GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200);
  // This comes from the real engine state, as ScriptedHost does not override the status.
  EXPECT_EQ(status.body["state"], "first_run");
  EXPECT_EQ(remembered("status"), status.body);
  host->devices_read = [] { return Value(json{{"items", json::array()}}); };
  EXPECT_EQ(api->call("GET", "/api/v1/devices").body, (json{{"items", json::array()}}));
  EXPECT_EQ(remembered("devices"), (json{{"items", json::array()}}));
}

// --- statuses and bodies

TEST_F(ControlRoutesTest, DevicesTakeJsonBodies) {
  auto api = scripted();
  // The escaped blank in the path must reach the operation decoded, as "dev 1".
  auto renamed = api->call("PATCH", "/api/v1/devices/dev%201", R"({"name":"Den"})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body, (json{{"id", "dev 1"}, {"name", "Den"}}));

  // Built by hand to leave out the Content-Type, and in the next case to send a wrong one. Both
  // are refused for the type, even where the body itself is good JSON.
  expect_error(raw(*api, "PATCH /api/v1/devices/d1 HTTP/1.1\r\n" + auth(*api)), 400, "bad_request",
               kNotJsonType);
  expect_error(
      raw(*api,
          "PATCH /api/v1/devices/d1 HTTP/1.1\r\n" + auth(*api) + "Content-Type: text/plain\r\n",
          R"({"name":"Den"})"),
      400, "bad_request", kNotJsonType);
  // Here the type is accepted and the text is broken, which gives the other message.
  expect_error(api->call("PATCH", "/api/v1/devices/d1", "{nope"), 400, "bad_request", kWrongJson);
  expect_error(api->call("DELETE", "/api/v1/devices/d1"), 400, "bad_request", kNotJsonType);

  // Only a JSON string is a reason; anything else reaches the operation as "".
  for (const auto* body : {R"({})", R"({"reason":7})", R"([])", R"("lost_or_stolen")"}) {
    // These bodies are readable JSON, so they pass the route; the refusal comes from the scripted
    // remove_device, which gets an empty reason.
    expect_error(api->call("DELETE", "/api/v1/devices/d1", body), 422, "validation_failed", "");
  }
  EXPECT_EQ(api->call("DELETE", "/api/v1/devices/d1", R"({"reason":"sold_or_replaced"})").body,
            (json{{"state", "removed"}}));
  auto calls = host->take_calls();
  // One rename, four refused removals and one accepted removal make 6. The requests refused while
  // reading the body are not among them.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0],
            (json{{"op", "update_device"}, {"id", "dev 1"}, {"body", {{"name", "Den"}}}}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(calls[i]["reason"], "") << i;
  EXPECT_EQ(calls[5]["reason"], "sold_or_replaced");
}

TEST_F(ControlRoutesTest, UnreadablePathSegmentsAreRefusedBeforeTheOperation) {
  auto api = scripted();
  // An escape cut off after no digit or one digit, one with letters that are not hex, and one that
  // decodes to bytes which are not UTF-8.
  for (const auto* path : {"/api/v1/devices/d%", "/api/v1/devices/d%4", "/api/v1/devices/d%zz",
                           "/api/v1/devices/%ff%fe"}) {
    expect_error(api->call("PATCH", path, "{}"), 400, "bad_request", kWrongJson);
  }
  // In the second path, c3 opens a two-byte UTF-8 character, but 28 cannot continue it.
  for (const auto* path : {"/api/v1/pairing/%g0", "/api/v1/pairing/%c3%28"})
    expect_error(api->call("GET", path), 400, "bad_request", kWrongJson);
  expect_error(api->call("POST", "/api/v1/cameras/%/import"), 400, "bad_request", kWrongJson);
  EXPECT_EQ(host->take_calls(), json::array());
}

TEST_F(ControlRoutesTest, FolderPreviewReadsItsQuery) {
  auto api = scripted();
  EXPECT_EQ(api->call("GET", "/api/v1/people/folder-preview").status, 200);
  // No query at all and a bare "?" must both leave every field absent.
  EXPECT_EQ(host->preview, PreviewQuery{});
  api->call("GET", "/api/v1/people/folder-preview?");
  EXPECT_EQ(host->preview, PreviewQuery{});
  // "+" is a blank, escapes are decoded, a broken one stays literal, the
  // first of repeated keys counts, an empty value is not an absent one.
  api->call("GET",
            "/api/v1/people/folder-preview?name=Ana+Lu%C3%ADsa&name=Other&model=50%&"
            "device_folder=&x=1");
  // The second field was not in the query and stays absent, while `device_folder=` gives an empty
  // string. The later `name=Other` loses to the first, the lone "%" in the model is kept, and the
  // unknown `x` changes nothing.
  EXPECT_EQ(host->preview,
            (PreviewQuery{"Ana Luísa", std::nullopt, std::string(), std::string("50%")}));
}

TEST_F(ControlRoutesTest, PairingAndMoveStatuses) {
  auto api = scripted();
  auto opened = api->call("POST", "/api/v1/pairing");
  EXPECT_EQ(opened.status, 201);
  EXPECT_EQ(opened.body["state"], "open");
  EXPECT_EQ(api->call("DELETE", "/api/v1/pairing/pr_1").status, 204);
  // Cancelling again gives the same answer, and the count below shows that both requests reached
  // the operation.
  EXPECT_EQ(api->call("DELETE", "/api/v1/pairing/pr_1").status, 204);
  EXPECT_EQ(host->take_calls().size(), 2u);
  auto confirmed = api->call("POST", "/api/v1/pairing/pr_1/confirm", R"({"continues":null})");
  EXPECT_EQ(confirmed.status, 200);
  // An explicit null must arrive as null and not be dropped, so the operation can tell it from a
  // missing key.
  EXPECT_EQ(confirmed.body["body"], (json{{"continues", nullptr}}));
  expect_error(api->call("POST", "/api/v1/pairing/pr_1/confirm"), 400, "bad_request", kNotJsonType);
  EXPECT_EQ(api->call("POST", "/api/v1/move").status, 201);
}

TEST_F(ControlRoutesTest, CameraImportBodyByContentType) {
  auto api = scripted();
  const std::string line = "POST /api/v1/cameras/cam1/import HTTP/1.1\r\n";
  // Neither a Content-Type nor a body: this counts as no body, and the import starts.
  EXPECT_EQ(raw(*api, line + auth(*api)).status, 200);
  EXPECT_EQ(api->call("POST", "/api/v1/cameras/cam1/import", R"({"family":true})").status, 200);
  // An empty text sent as JSON is not the same as no body: it is parsed and refused.
  expect_error(api->call("POST", "/api/v1/cameras/cam1/import", ""), 400, "bad_request",
               kWrongJson);
  expect_error(raw(*api, line + auth(*api) + "Content-Type: text/plain\r\n", "{}"), 400,
               "bad_request", kNotJsonType);
  auto calls = host->take_calls();
  // Only the two accepted requests got as far as the operation.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["body"], "none");
  EXPECT_EQ(calls[1]["body"], (json{{"family", true}}));

  // The scripted exception's own text does not appear in this answer, unlike that of a failed
  // people read, which is passed on.
  expect_error(api->call("POST", "/api/v1/cameras/cam1/open-folder"), 500, "internal",
               "the call did not finish");
}

TEST_F(ControlRoutesTest, NetworkChecksAndSettingsPanes) {
  auto api = scripted();
  // Both routes end in network_diagnostics; only the recheck asks it to renew.
  EXPECT_EQ(api->call("GET", "/api/v1/network/diagnostics").body, (json{{"renewed", false}}));
  EXPECT_EQ(api->call("POST", "/api/v1/network/recheck").body, (json{{"renewed", true}}));
  // Known pages and a missing one get the same answer here, as the refusal does not depend on the
  // page.
  for (const auto* body : {R"({"page":"local_network"})", R"({"page":"firewall"})",
                           R"({"page":"network_profile"})", R"({})"}) {
    expect_error(api->call("POST", "/api/v1/network/open-system-settings", body), 501,
                 "not_available_headless", "needs a local window or local rights");
  }
}

// --- the firewall job

TEST_F(ControlRoutesTest, FirewallProfileIsCheckedExactly) {
  auto api = scripted();
  // With a helper set, the refusals below can only come from the profile. The file need not exist,
  // because firewall_step is scripted.
  host->helper = app_data.path() / "qor-firewall-helper.exe";
  // Wrong case, missing, a number, a leading blank and a body that is no object: the value is
  // neither trimmed nor converted.
  for (const auto* body : {R"({"profile":"Private"})", R"({})", R"({"profile":1})",
                           R"({"profile":" private"})", R"([])"}) {
    auto r = api->call("POST", "/api/v1/network/fix-firewall", body);
    expect_error(r, 422, "validation_failed", "the profile must be private, public or domain");
    EXPECT_EQ(r.body["error"]["details"]["fields"][0]["field"], "profile") << r.body.dump();
    EXPECT_EQ(r.body["error"]["details"]["fields"][0]["problem"], "not_allowed_characters");
  }
  // A refused profile must not leave a job behind, which would block the next request with a
  // conflict.
  EXPECT_FALSE(jobs->any_running({jobs::kFixFirewall}));
}

TEST_F(ControlRoutesTest, FirewallWithoutTheHelperStartsNoJob) {
  auto api = scripted();
  // The profile is valid here, so the missing helper is the reason for the refusal.
  expect_error(api->call("POST", "/api/v1/network/fix-firewall", R"({"profile":"private"})"), 501,
               "not_available_headless", "needs a local window or local rights");
  expect_error(api->call("POST", "/api/v1/network/narrow-firewall"), 501, "not_available_headless",
               "");
  EXPECT_FALSE(jobs->any_running({jobs::kFixFirewall}));
  EXPECT_EQ(host->take_calls(), json::array());
}

TEST_F(ControlRoutesTest, OneFirewallJobAtATime) {
  auto api = scripted();
  host->helper = app_data.path() / "qor-firewall-helper.exe";
  auto first = api->call("POST", "/api/v1/network/fix-firewall", R"({"profile":"domain"})");
  // The scripted step is still blocked, yet the answer is there: the route starts the job and does
  // not wait for its end.
  ASSERT_EQ(first.status, 202);
  const std::string id = first.body["job"]["id"];
  EXPECT_EQ(first.body["job"]["kind"], "fix_firewall");
  EXPECT_EQ(first.body["job"]["state"], "running");
  EXPECT_EQ(first.body["job"]["total"], 1);

  // Both firewall routes share one job kind, so a running fix also keeps narrowing from starting.
  expect_error(api->call("POST", "/api/v1/network/fix-firewall", R"({"profile":"private"})"), 409,
               "conflict", "a firewall fix is already running");
  expect_error(api->call("POST", "/api/v1/network/narrow-firewall"), 409, "conflict",
               "a firewall fix is already running");

  release_step();
  // The job ends on another thread, so its state is polled, for about 5000 rounds of 1 ms at most.
  for (int i = 0; i < 5000 && jobs->get(id)->state == jobs::JobState::running; ++i)
    std::this_thread::sleep_for(1ms);
  const auto job = jobs->get(id);
  // The state says that the job ran to its end, and the result says how the step went, so "done"
  // and "failed" belong together here.
  EXPECT_EQ(job->state, jobs::JobState::done);
  EXPECT_EQ(job->result, (json{{"result", "failed"}}));
  // A single call: the two requests answered with a conflict never ran a step.
  EXPECT_EQ(host->take_calls(), (json::array({{{"op", "firewall_step"}, {"profile", "domain"}}})));

  // After its end a new one may start.
  auto narrow = api->call("POST", "/api/v1/network/narrow-firewall");
  // The released future stays ready, so this job's step does not block.
  EXPECT_EQ(narrow.status, 202);
}

// --- diagnostics and the crash notice

TEST_F(ControlRoutesTest, OwnLogContinueNeedsJsonTrue) {
  auto api = scripted();
  // A string, a number and a missing key: values that merely look like consent are not accepted.
  for (const auto* body : {R"({"confirm":"yes"})", R"({"confirm":1})", R"({})"}) {
    auto r = api->call("POST", "/api/v1/diagnostics/own-log/continue", body);
    expect_error(r, 422, "validation_failed", "confirm must be true");
  }
  expect_error(api->call("POST", "/api/v1/diagnostics/own-log/continue"), 400, "bad_request",
               kNotJsonType);
}

TEST_F(ControlRoutesTest, CrashNoticeIsTakenOnce) {
  auto api = scripted();
  qor_testkit::TempDir logs("control-routes-logs");
  // Leaves the marker in the folder; the second call then finds it and reports a run that did not
  // end.
  qor_applog::crash::begin_run(logs.path());
  ASSERT_TRUE(qor_applog::crash::begin_run(logs.path()));  // the marker of a run that never quit
  EXPECT_EQ(api->call("POST", "/api/v1/diagnostics/crash-notice").body, (json{{"crashed", true}}));
  // The first request used up the notice, so asking again finds none.
  EXPECT_EQ(api->call("POST", "/api/v1/diagnostics/crash-notice").body, (json{{"crashed", false}}));
}

// --- the engine host and the access checks

TEST_F(ControlRoutesTest, WithoutAFamily) {
  auto api = real();
  EXPECT_EQ(api->call("GET", "/api/v1/status").status, 200);
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  };
  // Where a route reads a body, the list sends one it accepts; otherwise the body would be refused
  // with 400 or 422 and the family check not be reached.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/api/v1/people", {}},
           {"GET", "/api/v1/devices", {}},
           {"PATCH", "/api/v1/devices/d1", "{}"},
           {"DELETE", "/api/v1/devices/d1", "{}"},
           {"GET", "/api/v1/storage", {}},
           {"POST", "/api/v1/pairing", {}},
           {"GET", "/api/v1/pairing/pr_1", {}},
           {"DELETE", "/api/v1/pairing/pr_1", {}},
           {"POST", "/api/v1/pairing/pr_1/reject", {}},
           {"POST", "/api/v1/pairing/pr_1/confirm", "{}"},
           {"GET", "/api/v1/move", {}},
           {"POST", "/api/v1/move", {}},
           {"DELETE", "/api/v1/move", {}},
           {"GET", "/api/v1/diagnostics", {}},
           {"POST", "/api/v1/diagnostics/own-log/continue", R"({"confirm":true})"},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    expect_error(api->call(c.method, c.path, c.body), 412, "precondition_failed",
                 "no family yet: finish first start");
  }
  // Not offered by the engine yet, and named no refusal without a family.
  expect_error(api->call("GET", "/api/v1/people/folder-preview"), 500, "internal", "not built yet");
  // The network check answers without a family: nothing listens, nothing
  // is checked.
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/network/diagnostics"},
                                     std::pair{"POST", "/api/v1/network/recheck"}}) {
    auto r = api->call(method, path);
    ASSERT_EQ(r.status, 200) << method << " " << path;
    EXPECT_EQ(r.body["listening"], (json{{"addresses", json::array()}, {"port", 0}}));
    EXPECT_EQ(r.body["local_network_permission"], "unknown");
    EXPECT_EQ(r.body["firewall"]["kind"], "none");
    EXPECT_EQ(r.body["mdns"]["registered"], false);
  }

  // Listing the cameras needs no family, and an unknown camera is reported as such rather than as
  // a missing family.
  EXPECT_EQ(api->call("GET", "/api/v1/cameras").status, 200);
  expect_error(api->call("POST", "/api/v1/cameras/nope/stop"), 404, "not_found", "no such camera");
  expect_error(api->call("POST", "/api/v1/cameras/nope/dismiss"), 404, "not_found",
               "no such camera");
  EXPECT_EQ(api->call("POST", "/api/v1/diagnostics/report").status, 200);
  // No helper beside the program on this computer.
  expect_error(api->call("POST", "/api/v1/network/fix-firewall", R"({"profile":"public"})"), 501,
               "not_available_headless", "");
}

TEST_F(ControlRoutesTest, EveryRouteNeedsTheToken) {
  auto api = scripted();
  for (const auto* line : {"GET /api/v1/status", "GET /api/v1/people", "PATCH /api/v1/devices/d1",
                           "POST /api/v1/pairing", "DELETE /api/v1/move", "GET /api/v1/cameras",
                           "POST /api/v1/cameras/c/import", "POST /api/v1/network/narrow-firewall",
                           "POST /api/v1/diagnostics/crash-notice"}) {
    SCOPED_TRACE(line);
    // Sent with raw(), because api->call would not leave out the token.
    EXPECT_EQ(raw(*api, std::string(line) + " HTTP/1.1\r\n").status, 401);
    EXPECT_EQ(
        raw(*api, std::string(line) + " HTTP/1.1\r\nAuthorization: Bearer wrong-token\r\n").status,
        401);
  }
  // The refusal has to come before the operation, or a request with a wrong token could still
  // change something. People reads are checked by their own counter, as `calls` does not hold
  // them.
  EXPECT_EQ(host->take_calls(), json::array());
  EXPECT_EQ(host->people_reads.load(), 0);
}

}  // namespace
}  // namespace qor_api::control_routes
