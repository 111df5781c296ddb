// The control routes over a real socket on 127.0.0.1: light reads on a
// hand-moved clock, statuses and bodies, the firewall job, the access
// checks and the engine host's refusals without a family.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_control/control_routes.hpp"
#include "qor/applog/crash.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"
#include "served.hpp"

namespace qor_api::routes_control {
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

  // The count goes up before the read, so a read that throws or fails is counted too. Without a
  // scripted function the real engine host answers.
  Value people() override {
    ++people_reads;
    return people_read ? people_read() : EngineControlHost::people();
  }
  Value devices() override { return devices_read ? devices_read() : EngineControlHost::devices(); }
  // Counted after the memo had its say: a test waits for a light read's
  // task to have offered its answer.
  void remember_answer(std::string_view key, json answer, std::uint64_t generation) override {
    // The count rises whether or not the memo kept the answer. A read overtaken by a drop is still
    // counted, though nothing is remembered.
    EngineControlHost::remember_answer(key, std::move(answer), generation);
    remembers.fetch_add(1);
  }
  Value update_device(std::string_view id, const json& body) override {
    // A handler may run on another thread than the test, so the recorded calls are touched only
    // under the mutex.
    std::lock_guard lock(mu);
    calls.push_back({{"op", "update_device"}, {"id", id}, {"body", body}});
    // An absent name becomes "", but a body that is not an object would make value() throw.
    return json{{"id", id}, {"name", body.value("name", "")}};
  }
  Value remove_device(std::string_view id, std::string_view reason) override {
    std::lock_guard lock(mu);
    // Recorded before the reason is checked, so a test also sees the calls that end in a refusal.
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
  Value camera_import(std::string_view id, const std::optional<json>& body) override {
    std::lock_guard lock(mu);
    // A missing body is recorded as the string "none", which keeps it apart from an empty object
    // or a JSON null.
    calls.push_back({{"op", "camera_import"}, {"id", id}, {"body", body ? *body : "none"}});
    return json{{"started", true}};
  }
  Done camera_open_folder(std::string_view) override {
    // Stands for an operation that ends in an exception instead of an ApiError; the route has to
    // turn it into a 500.
    throw std::runtime_error("the file manager went away");
  }
  Value network_diagnostics(bool renew) override { return json{{"renewed", renew}}; }
  std::optional<std::filesystem::path> firewall_helper() const override { return helper; }
  std::string firewall_step(const std::filesystem::path&,
                            const std::optional<std::string>& profile) override {
    {
      std::lock_guard lock(mu);
      // An absent profile is recorded as JSON null. The inner block gives the mutex back before
      // the wait below; otherwise take_calls() would hang for as long as the step is held.
      calls.push_back({{"op", "firewall_step"}, {"profile", profile ? json(*profile) : json()}});
    }
    // Holds the job in its running state until release_step(). Once released, the future stays
    // ready, so a later step passes straight through.
    step_release.wait();
    return "failed";
  }

  // Hands over the calls recorded since the last take and empties the list, so sizes and indexes
  // in a test count from that point.
  json take_calls() {
    std::lock_guard lock(mu);
    // The list is reset to an empty array, not to a default json, which would be null and unequal
    // to the json::array() the tests compare with.
    return std::exchange(calls, json::array());
  }

  // The two scripted reads are not guarded by the mutex: set them while no request that uses them
  // is running.
  std::function<Value()> people_read;
  std::function<Value()> devices_read;
  std::atomic<int> people_reads{0};
  std::atomic<int> remembers{0};
  std::optional<std::filesystem::path> helper;
  // Has to be set before a firewall job starts, because waiting on a future without shared state
  // is undefined. The fixture does it in its constructor.
  std::shared_future<void> step_release;
  std::mutex mu;
  json calls = json::array();
  std::optional<PreviewQuery> preview;
};

class ControlRoutesTest : public ::testing::Test {
 protected:
  // The engine runs on the hand-moved clock, so ages and time limits change only when a test
  // advances it. The promise gives out its future once; share() lets any number of steps wait on
  // it.
  ControlRoutesTest() {
    qor_engine::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data.path();
    engine = qor_state::EngineState::create(std::move(c));
    host = std::make_shared<ScriptedHost>(engine);
    host->step_release = release.get_future().share();
  }
  // Runs before the members are destroyed, so a step still held by a test that stopped early can
  // end.
  ~ControlRoutesTest() override { release_step(); }

  // The server gets the same engine and job store the fixture holds, so a test can look into the
  // memo and the jobs behind the routes.
  server::AppState app_state() {
    server::AppState s;
    s.engine = engine;
    s.jobs = jobs;
    return s;
  }
  std::unique_ptr<Served> scripted() {
    // The factory gives the same host to each request, so what a test scripts and what the host
    // records last from one request to the next.
    return std::make_unique<Served>(
        [h = host](server::Router& r) {
          add_routes(r, [h](const server::AppState&) -> std::shared_ptr<ControlHost> { return h; });
        },
        app_state());
  }
  // Registers the routes without a host factory, so the scripted host plays no part and the
  // answers come from the real engine host.
  std::unique_ptr<Served> real() {
    return std::make_unique<Served>([](server::Router& r) { add_routes(r); }, app_state());
  }
  void release_step() {
    // A test and the destructor may both release, and a second set_value() would throw.
    if (!released) {
      released = true;
      release.set_value();
    }
  }

  // Looks into the memo at the clock's present time with the age limit for light reads: an answer
  // that is too old comes back as nullopt, just like one never stored.
  std::optional<json> remembered(std::string_view key) {
    return engine->recall_answer(key, kLightMaxAgeMs);
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_testkit::TempDir app_data{"control-routes"};
  std::shared_ptr<qor_state::EngineState> engine;
  std::shared_ptr<jobs::JobStore> jobs = std::make_shared<jobs::JobStore>();
  std::shared_ptr<ScriptedHost> host;
  std::promise<void> release;
  bool released = false;
};

// A read held on the blocking pool until the test lets it end: its length
// on the hand-moved clock is whatever the test moves the clock by before.
// The state is shared with the read, which may outlive the test's handle.
class HeldRead {
 public:
  // Builds the function to put in people_read. It holds the state by shared_ptr, not through this
  // object, so it stays valid after the handle is gone.
  std::function<Value()> returning(Value value) {
    return [st = st_, value = std::move(value)] {
      std::unique_lock lock(st->mu);
      st->began = true;
      st->cv.notify_all();
      // Waiting lets go of the mutex, so began() can be asked meanwhile. The predicate makes an
      // open() that comes before the read count as well, and since open is not reset, later calls
      // pass without waiting.
      st->cv.wait(lock, [&] { return st->open; });
      // Says that the read itself is over, not that its caller has already dealt with the value.
      st->returned = true;
      return value;
    };
  }
  bool began() const {
    std::lock_guard lock(st_->mu);
    return st_->began;
  }
  bool returned() const {
    std::lock_guard lock(st_->mu);
    return st_->returned;
  }
  void open() {
    std::lock_guard lock(st_->mu);
    st_->open = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool began = false;
    bool open = false;
    bool returned = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Generous: a loaded machine may take long, a correct one never fails it.
constexpr auto kPatience = 30s;

bool soon(const std::function<bool()>& ready) { return qor_testkit::eventually(ready, kPatience); }

// GET /api/v1/people with a held read, sent from a thread of its own so
// that the test moves the clock meanwhile. A test that stops half-way
// opens the read before it waits for the answer.
struct HeldGet {
  // The held read is installed before the request goes out, so the request cannot meet the earlier
  // function. The server is captured by reference and has to outlive this object.
  HeldGet(Served& api, ScriptedHost& host, Value fresh) {
    host.people_read = held.returning(std::move(fresh));
    // The explicit launch policy matters: a deferred call would not be sent until someone asked
    // for its reply.
    reply = std::async(std::launch::async, [&api] { return api.call("GET", "/api/v1/people"); });
  }
  // The future of std::async waits for its call when it is destroyed. This body runs before the
  // members go, so the read is open by then; otherwise a test that stopped half-way would hang
  // here.
  ~HeldGet() { held.open(); }

  HeldRead held;
  std::future<Reply> reply;
};

// people("Sam") is {"items":[{"name":"Sam"}]}.
json people(std::string_view name) { return json{{"items", json::array({{{"name", name}}})}}; }

// A request written by hand: any headers, any body, and no token unless
// the test adds one.
Reply raw(Served& api, const std::string& head_lines, const std::string& body = {}) {
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  sock.connect({asio::ip::address_v4::loopback(), api.port()});
  // The head lines must each end in CRLF, since the Host header is appended directly. "Connection:
  // close" is what lets the read below run to the end of the stream.
  const std::string req =
      head_lines + "Host: 127.0.0.1:" + std::to_string(api.port()) +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(sock, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  // The server closing the connection ends this read with an end-of-file error. Taking it in ec
  // keeps that normal end from throwing.
  asio::read(sock, asio::dynamic_buffer(got), ec);
  Reply r;
  // In "HTTP/1.1 401 ..." the version fills positions 0 to 7 and a blank position 8, so the three
  // digits start at 9.
  r.status = std::stoi(got.substr(9, 3));
  const std::string text = got.substr(got.find("\r\n\r\n") + 4);
  // A reply without a body becomes null, because parsing an empty text would throw.
  r.body = text.empty() ? json() : json::parse(text);
  return r;
}

// Ends in CRLF so that it can be put between other head lines.
std::string auth(Served& api) { return "Authorization: Bearer " + api.token() + "\r\n"; }

// An empty message means that the wording is not compared, only status and code.
void expect_error(const Reply& r, int status, std::string_view code, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.body.dump();
  EXPECT_EQ(r.body["error"]["code"], code) << r.body.dump();
  if (!message.empty()) {
    EXPECT_EQ(r.body["error"]["message"], message) << r.body.dump();
  }
}

// The first text answers a missing or different content type. The second answers a body sent as
// JSON that does not parse or has the wrong shape, and also path segments that cannot be decoded.
constexpr std::string_view kNotJsonType =
    "the body must be JSON with Content-Type application/json";
constexpr std::string_view kWrongJson = "the request is not valid: wrong JSON or a wrong value";

// --- light reads

// A slow GET /people (2 s on the clock) after what came before it: the
// remembered list is the answer at 250 ms, or the request waits for its
// own read; either way the read ends and is offered to the memo.
struct SlowRead {
  const char* name;
  std::optional<std::chrono::milliseconds> since_success;  // none: the first read
  // The drop comes after the clock has moved, so the remembered answer is young enough and only
  // the drop can rule it out.
  bool dropped;       // the light answers were dropped since that success
  Value fresh;        // what the slow read gives
  bool memo_answers;  // at 250 ms
  std::optional<json> remembered_after;
};

// By name: ctest lists each case under what GoogleTest prints of it.
void PrintTo(const SlowRead& c, std::ostream* os) { *os << c.name; }

class SlowReadTest : public ControlRoutesTest, public ::testing::WithParamInterface<SlowRead> {};

// In the ten-second case Sam is remembered at 0 s and the slow read starts at 10 s. At 10.25 s the
// request is answered with Sam, and at 12 s the read ends and Alex takes over the memo.
TEST_P(SlowReadTest, AnswersTheMemoAt250msOrWaits) {
  const SlowRead& c = GetParam();
  auto api = scripted();
  if (c.since_success) {
    host->people_read = [] { return Value(people("Sam")); };
    ASSERT_EQ(api->call("GET", "/api/v1/people").body, people("Sam"));
    clock->advance(*c.since_success);
  }
  if (c.dropped) engine->forget_light_answers();
  // Taken after the seeding read, so that one more than this number means the slow read has made
  // its offer.
  const int offered = host->remembers.load();

  // The request's 250 ms wait shows up as one more listener on the clock. Moving the clock before
  // that listener exists would leave the wait starting late, and the advance would not end it.
  const auto timers = clock->listener_count();
  HeldGet slow(*api, *host, c.fresh);
  ASSERT_TRUE(soon([&] { return slow.held.began() && clock->listener_count() == timers + 1; }))
      << "the read never began, or the request never set its 250 ms";
  clock->advance(250ms);
  if (c.memo_answers) {
    ASSERT_EQ(slow.reply.wait_for(kPatience), std::future_status::ready);
    const auto r = slow.reply.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, people("Sam"));
    EXPECT_EQ(remembered("people"), people("Sam")) << "replaced before the read ended";
  } else {
    // The listener going away shows that the 250 ms are over for the request. Only then does a
    // missing reply mean that it chose to wait for its read.
    ASSERT_TRUE(soon([&] { return clock->listener_count() == timers; }))
        << "the request's 250 ms never ended";
    EXPECT_EQ(slow.reply.wait_for(0s), std::future_status::timeout) << "answered before its read";
  }

  // With the 250 ms before, the read has lasted 2000 ms on the clock. The clock moves before the
  // read is opened, so it ends at that time and not earlier.
  clock->advance(1750ms);
  slow.held.open();
  if (!c.memo_answers) {
    ASSERT_EQ(slow.reply.wait_for(kPatience), std::future_status::ready);
    const auto r = slow.reply.get();
    if (c.fresh) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, *c.fresh);
    } else {
      expect_error(r, c.fresh.error().status(), c.fresh.error().code(), c.fresh.error().message());
    }
  }
  if (c.fresh) {
    // A request answered from the memo got its reply long before this, so the reply says nothing
    // about the later offer; the count does.
    ASSERT_TRUE(soon([&] { return host->remembers.load() == offered + 1; }))
        << "the read's task never offered its answer";
  } else {
    // A failed read has no json to offer, so there is no count to wait for and the held read's own
    // flag is used.
    ASSERT_TRUE(soon([&] { return slow.held.returned(); }));
  }
  EXPECT_EQ(remembered("people"), c.remembered_after);
}

const Value kAlex = people("Alex");
// The case with a failing read takes the expected status, code and message from this error itself.
const Value kGone = std::unexpected(ApiError::precondition_failed("gone"));

// The age limit is met when the 250 ms end, not when the request starts: 59,750 + 250 = 60,000 ms
// may still be given, while 59,751 + 250 = 60,001 ms is too old. In the failing case behind a
// memo, Sam stays remembered, 12 s old at the end.
INSTANTIATE_TEST_SUITE_P(
    LightReads, SlowReadTest,
    ::testing::Values(SlowRead{"FirstAfterStart", std::nullopt, false, kAlex, false, *kAlex},
                      SlowRead{"TenSecondsAfterASuccess", 10s, false, kAlex, true, *kAlex},
                      SlowRead{"OldestMemoThatMayBeGiven", 59'750ms, false, kAlex, true, *kAlex},
                      SlowRead{"MemoAMillisecondTooOld", 59'751ms, false, kAlex, false, *kAlex},
                      SlowRead{"AfterTheAnswersWereDropped", 10s, true, kAlex, false, *kAlex},
                      SlowRead{"FailingBehindAMemo", 10s, false, kGone, true, people("Sam")},
                      SlowRead{"FailingWithoutAMemo", std::nullopt, false, kGone, false,
                               std::nullopt}),
    [](const ::testing::TestParamInfo<SlowRead>& info) { return std::string(info.param.name); });

TEST_F(ControlRoutesTest, ReadAcrossADropAnswersButIsNotRemembered) {
  auto api = scripted();
  host->people_read = [] { return Value(people("Sam")); };
  ASSERT_EQ(api->call("GET", "/api/v1/people").status, 200);

  // The clock stands still in this test, so the request cannot run out of its 250 ms and has to
  // answer with its own read.
  HeldGet slow(*api, *host, people("Alex"));
  ASSERT_TRUE(soon([&] { return slow.held.began(); }));
  // The drop must fall inside the read, which is why the test first waits for it to have begun.
  // The answer then belongs to the generation before the drop.
  engine->forget_light_answers();
  slow.held.open();
  ASSERT_EQ(slow.reply.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(slow.reply.get().body, people("Alex"));
  // Two offers: Sam from the first read and Alex from this one. Waiting for the second makes the
  // empty memo below a refusal and not merely an offer still to come.
  ASSERT_TRUE(soon([&] { return host->remembers.load() == 2; }));
  EXPECT_EQ(remembered("people"), std::nullopt);
}

// The clock does not move during these requests, so each read ends within its 250 ms. Its failure
// is then the answer, even with a list only 10 s old at hand.
TEST_F(ControlRoutesTest, FailuresAreAnsweredDespiteAMemo) {
  auto api = scripted();
  host->people_read = [] { return Value(people("Sam")); };
  ASSERT_EQ(api->call("GET", "/api/v1/people").status, 200);
  clock->advance(10s);

  host->people_read = [] { return Value(std::unexpected(ApiError::precondition_failed("gone"))); };
  expect_error(api->call("GET", "/api/v1/people"), 412, "precondition_failed", "gone");
  // The return type is spelled out because a lambda that only throws would be deduced as void and
  // would not fit people_read.
  host->people_read = []() -> Value { throw std::runtime_error("the index broke"); };
  const auto thrown = api->call("GET", "/api/v1/people");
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
  EXPECT_EQ(status.body["state"], "first_run");
  // Looked up right after the reply without waiting, so this holds only if a read that ends in
  // time is remembered before its reply goes out.
  EXPECT_EQ(remembered("status"), status.body);
  host->devices_read = [] { return Value(json{{"items", json::array()}}); };
  EXPECT_EQ(api->call("GET", "/api/v1/devices").body, (json{{"items", json::array()}}));
  EXPECT_EQ(remembered("devices"), (json{{"items", json::array()}}));
}

// --- statuses and bodies

TEST_F(ControlRoutesTest, DevicesTakeJsonBodies) {
  auto api = scripted();
  // The escape in the path is decoded before the operation sees it: dev%201 arrives as "dev 1".
  auto renamed = api->call("PATCH", "/api/v1/devices/dev%201", R"({"name":"Den"})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body, (json{{"id", "dev 1"}, {"name", "Den"}}));

  // The token is sent along, so the refusal can only be about the missing content type.
  expect_error(raw(*api, "PATCH /api/v1/devices/d1 HTTP/1.1\r\n" + auth(*api)), 400, "bad_request",
               kNotJsonType);
  expect_error(
      raw(*api,
          "PATCH /api/v1/devices/d1 HTTP/1.1\r\n" + auth(*api) + "Content-Type: text/plain\r\n",
          R"({"name":"Den"})"),
      400, "bad_request", kNotJsonType);
  expect_error(api->call("PATCH", "/api/v1/devices/d1", "{nope"), 400, "bad_request", kWrongJson);
  expect_error(api->call("DELETE", "/api/v1/devices/d1"), 400, "bad_request", kNotJsonType);

  // Only a JSON string is a reason; anything else reaches the operation as
  // "". A body that is no object does not reach it.
  for (const auto* body : {R"({})", R"({"reason":7})"}) {
    expect_error(api->call("DELETE", "/api/v1/devices/d1", body), 422, "validation_failed", "");
  }
  // Both are well-formed JSON but not objects, and even a bare string that names a valid reason is
  // refused.
  for (const auto* body : {R"([])", R"("lost_or_stolen")"}) {
    expect_error(api->call("DELETE", "/api/v1/devices/d1", body), 400, "bad_request", kWrongJson);
  }
  EXPECT_EQ(api->call("DELETE", "/api/v1/devices/d1", R"({"reason":"sold_or_replaced"})").body,
            (json{{"state", "removed"}}));
  auto calls = host->take_calls();
  // One rename, two removals refused by the host for their reason and one accepted. The six
  // requests answered with 400 left no call.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0],
            (json{{"op", "update_device"}, {"id", "dev 1"}, {"body", {{"name", "Den"}}}}));
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(calls[i]["reason"], "") << i;
  EXPECT_EQ(calls[3]["reason"], "sold_or_replaced");
}

TEST_F(ControlRoutesTest, UnreadablePathSegmentsAreRefusedBeforeTheOperation) {
  auto api = scripted();
  // The first three are an escape cut off at once, one cut off after a digit, and one that is not
  // hexadecimal. The last decodes to bytes that are not UTF-8, as does %c3%28 below, where the
  // second byte cannot follow the first.
  for (const auto* path : {"/api/v1/devices/d%", "/api/v1/devices/d%4", "/api/v1/devices/d%zz",
                           "/api/v1/devices/%ff%fe"}) {
    expect_error(api->call("PATCH", path, "{}"), 400, "bad_request", kWrongJson);
  }
  for (const auto* path : {"/api/v1/pairing/%g0", "/api/v1/pairing/%c3%28"})
    expect_error(api->call("GET", path), 400, "bad_request", kWrongJson);
  expect_error(api->call("POST", "/api/v1/cameras/%/import"), 400, "bad_request", kWrongJson);
  EXPECT_EQ(host->take_calls(), json::array());
}

TEST_F(ControlRoutesTest, FolderPreviewReadsItsQuery) {
  auto api = scripted();
  EXPECT_EQ(api->call("GET", "/api/v1/people/folder-preview").status, 200);
  // The stored query is an optional, so this also fails if the operation was not reached at all.
  EXPECT_EQ(host->preview, PreviewQuery{});
  api->call("GET", "/api/v1/people/folder-preview?");
  EXPECT_EQ(host->preview, PreviewQuery{});
  // "+" is a blank, escapes are decoded, a broken one stays literal, the
  // first of repeated keys counts, an empty value is not an absent one.
  api->call("GET",
            "/api/v1/people/folder-preview?name=Ana+Lu%C3%ADsa&name=Other&model=50%&"
            "device_folder=&x=1");
  // The second field stays nullopt because the query has no such key, while device_folder= gives
  // an empty string. The unknown x is ignored. Unlike in a path segment, the broken escape in 50%
  // is no error.
  EXPECT_EQ(host->preview,
            (PreviewQuery{"Ana Luísa", std::nullopt, std::string(), std::string("50%")}));
}

TEST_F(ControlRoutesTest, PairingAndMoveStatuses) {
  auto api = scripted();
  auto opened = api->call("POST", "/api/v1/pairing");
  EXPECT_EQ(opened.status, 201);
  EXPECT_EQ(opened.body["state"], "open");
  EXPECT_EQ(api->call("DELETE", "/api/v1/pairing/pr_1").status, 204);
  // Cancelling again gives 204 as well, and both calls reach the host: the route keeps no record
  // of its own of what was cancelled.
  EXPECT_EQ(api->call("DELETE", "/api/v1/pairing/pr_1").status, 204);
  EXPECT_EQ(host->take_calls().size(), 2u);
  auto confirmed = api->call("POST", "/api/v1/pairing/pr_1/confirm", R"({"continues":null})");
  EXPECT_EQ(confirmed.status, 200);
  // A key whose value is null is passed on as it is, not treated as absent.
  EXPECT_EQ(confirmed.body["body"], (json{{"continues", nullptr}}));
  expect_error(api->call("POST", "/api/v1/pairing/pr_1/confirm"), 400, "bad_request", kNotJsonType);
  EXPECT_EQ(api->call("POST", "/api/v1/move").status, 201);
}

// The body is optional here, and the content type decides: none at all means no body, JSON is
// parsed, so an empty text fails, and another type is refused even when its text would parse.
TEST_F(ControlRoutesTest, CameraImportBodyByContentType) {
  auto api = scripted();
  const std::string line = "POST /api/v1/cameras/cam1/import HTTP/1.1\r\n";
  EXPECT_EQ(raw(*api, line + auth(*api)).status, 200);
  EXPECT_EQ(api->call("POST", "/api/v1/cameras/cam1/import", R"({"family":true})").status, 200);
  expect_error(api->call("POST", "/api/v1/cameras/cam1/import", ""), 400, "bad_request",
               kWrongJson);
  expect_error(raw(*api, line + auth(*api) + "Content-Type: text/plain\r\n", "{}"), 400,
               "bad_request", kNotJsonType);
  auto calls = host->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["body"], "none");
  EXPECT_EQ(calls[1]["body"], (json{{"family", true}}));

  // The host throws here. Unlike a failing light read, the reply has a fixed message and the
  // exception's own text does not appear in it.
  expect_error(api->call("POST", "/api/v1/cameras/cam1/open-folder"), 500, "internal",
               "the call did not finish");
}

TEST_F(ControlRoutesTest, NetworkChecksAndSettingsPanes) {
  auto api = scripted();
  // Both routes end in the same operation and differ only in the renew flag.
  EXPECT_EQ(api->call("GET", "/api/v1/network/diagnostics").body, (json{{"renewed", false}}));
  EXPECT_EQ(api->call("POST", "/api/v1/network/recheck").body, (json{{"renewed", true}}));
  // The answer is the same for each page and for none, so it does not depend on the page asked
  // for.
  for (const auto* body : {R"({"page":"local_network"})", R"({"page":"firewall"})",
                           R"({"page":"network_profile"})", R"({})"}) {
    expect_error(api->call("POST", "/api/v1/network/open-system-settings", body), 501,
                 "not_available_headless", "needs a local window or local rights");
  }
}

// --- the firewall job

TEST_F(ControlRoutesTest, FirewallProfileIsCheckedExactly) {
  auto api = scripted();
  // With a helper named, a missing one cannot be the reason for the refusals below. The file need
  // not exist, since the scripted step does not run it.
  host->helper = app_data.path() / "qor-firewall-helper.exe";
  // A capital letter, a missing key, a number and a leading blank: the value is neither trimmed
  // nor changed in case before it is compared.
  for (const auto* body :
       {R"({"profile":"Private"})", R"({})", R"({"profile":1})", R"({"profile":" private"})"}) {
    auto r = api->call("POST", "/api/v1/network/fix-firewall", body);
    expect_error(r, 422, "validation_failed", "the profile must be private, public or domain");
    EXPECT_EQ(r.body["error"]["details"]["fields"][0]["field"], "profile") << r.body.dump();
    EXPECT_EQ(r.body["error"]["details"]["fields"][0]["problem"], "not_allowed_characters");
  }
  expect_error(api->call("POST", "/api/v1/network/fix-firewall", "[]"), 400, "bad_request",
               kWrongJson);
  EXPECT_FALSE(jobs->any_running({jobs::kFixFirewall}));
}

// The host names no helper unless a test sets one, so a valid profile gets as far as the 501.
TEST_F(ControlRoutesTest, FirewallWithoutTheHelperStartsNoJob) {
  auto api = scripted();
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
  // The step waits for release_step(), so this job is certain to be running when the next two
  // requests come.
  auto first = api->call("POST", "/api/v1/network/fix-firewall", R"({"profile":"domain"})");
  ASSERT_EQ(first.status, 202);
  const std::string id = first.body["job"]["id"];
  EXPECT_EQ(first.body["job"]["kind"], "fix_firewall");
  EXPECT_EQ(first.body["job"]["state"], "running");
  EXPECT_EQ(first.body["job"]["total"], 1);

  expect_error(api->call("POST", "/api/v1/network/fix-firewall", R"({"profile":"private"})"), 409,
               "conflict", "a firewall fix is already running");
  // Narrowing is refused by a running fix too: the two routes share one slot.
  expect_error(api->call("POST", "/api/v1/network/narrow-firewall"), 409, "conflict",
               "a firewall fix is already running");

  release_step();
  ASSERT_TRUE(soon([&] { return jobs->get(id)->state != jobs::JobState::running; }));
  const auto job = jobs->get(id);
  EXPECT_EQ(job->state, jobs::JobState::done);
  // A step that reports "failed" still leaves the job done. The state tells that the job ran to
  // its end, the result how the step went.
  EXPECT_EQ(job->result, (json{{"result", "failed"}}));
  // Just one step was run, so the two refused requests did not reach the host.
  EXPECT_EQ(host->take_calls(), (json::array({{{"op", "firewall_step"}, {"profile", "domain"}}})));

  // After its end a new one may start.
  auto narrow = api->call("POST", "/api/v1/network/narrow-firewall");
  // The release still holds, so this job's step does not wait and nothing has to be released a
  // second time.
  EXPECT_EQ(narrow.status, 202);
}

// --- diagnostics and the crash notice

TEST_F(ControlRoutesTest, OwnLogContinueNeedsJsonTrue) {
  auto api = scripted();
  // A string, a number and a missing key are all refused: no value is converted to true.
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
  // The first call leaves its marker in the folder; the second finds it and takes it for a run
  // that did not quit. The new folder keeps markers of other tests out.
  qor_applog::crash::begin_run(logs.path());
  ASSERT_TRUE(qor_applog::crash::begin_run(logs.path()));  // the marker of a run that never quit
  EXPECT_EQ(api->call("POST", "/api/v1/diagnostics/crash-notice").body, (json{{"crashed", true}}));
  EXPECT_EQ(api->call("POST", "/api/v1/diagnostics/crash-notice").body, (json{{"crashed", false}}));
}

// --- the engine host and the access checks

TEST_F(ControlRoutesTest, WithoutAFamily) {
  auto api = real();
  const auto status = api->call("GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["state"], "first_run");
  EXPECT_EQ(status.body["paused_until_ms"], nullptr);
  // The path is known but not with this method, so the answer is 405 and not 404.
  EXPECT_EQ(api->call("POST", "/api/v1/status", "{}").status, 405);
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  };
  // The bodies are such that only the family can be missing: "{}" passes the JSON check and
  // confirm is true. For the device removal, "{}" also shows that the family is asked for before
  // the reason, which would give 422.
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
  // The folder preview never refuses: without a family it names the
  // folders by the query alone, with no library folder before them.
  const auto preview = api->call("GET", "/api/v1/people/folder-preview?name=Ana&model=Pixel%208");
  ASSERT_EQ(preview.status, 200);
  // The device folder takes the decoded model as its name and lies under the person's folder,
  // giving "Ana/Pixel 8".
  EXPECT_EQ(preview.body, (json{{"name", "Ana"},
                                {"folder_name", "Ana"},
                                {"path", "Ana"},
                                {"clash", false},
                                {"device_folder_name", "Pixel 8"},
                                {"device_path", "Ana/Pixel 8"},
                                {"device_clash", false},
                                {"same_model", json::array()}}));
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

  EXPECT_EQ(api->call("GET", "/api/v1/cameras").status, 200);
  // Cameras are looked up without a family, so an unknown one gives 404 instead of the 412 above.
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
  // Some of these would fail for other reasons with a valid token, such as the PATCH without a
  // JSON body. Getting 401 for them shows that the token is checked first.
  for (const auto* line : {"GET /api/v1/status", "GET /api/v1/people", "PATCH /api/v1/devices/d1",
                           "POST /api/v1/pairing", "DELETE /api/v1/move", "GET /api/v1/cameras",
                           "POST /api/v1/cameras/c/import", "POST /api/v1/network/narrow-firewall",
                           "POST /api/v1/diagnostics/crash-notice"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(raw(*api, std::string(line) + " HTTP/1.1\r\n").status, 401);
    EXPECT_EQ(
        raw(*api, std::string(line) + " HTTP/1.1\r\nAuthorization: Bearer wrong-token\r\n").status,
        401);
  }
  EXPECT_EQ(host->take_calls(), json::array());
  // Reads are not among the recorded calls, so the people read has a counter of its own to prove
  // that it was not reached.
  EXPECT_EQ(host->people_reads.load(), 0);
}

}  // namespace
}  // namespace qor_api::routes_control
