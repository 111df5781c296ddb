// Every route of the engine state that reads a JSON body, served through
// every layer on 127.0.0.1 over an engine state with an open library and a
// remembered folder: a body that is JSON but not an object is refused as a
// bad request before the route acts on it. Such a body once passed as an
// object without members: the terms were accepted and delete jobs started.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/engine/start/engine.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qor_api::testing::Served;

// What lies in a folder: each path with its size and time of change.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(
    const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto size = e.is_regular_file() ? e.file_size() : 0;
    out[e.path().string()] = {size, e.last_write_time()};
  }
  return out;
}

class ObjectBodies : public qor_state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    qor_state::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    c.events = bus;
    state = qor_state::EngineState::create(std::move(c));
    auto library = person_library();
    // The remembered folder is what the terms are kept beside.
    state->remember_folder(library);
    state->set_library(std::move(library));
  }

  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  std::shared_ptr<qor_api::jobs::JobStore> jobs = std::make_shared<qor_api::jobs::JobStore>();
  std::shared_ptr<qor_state::EngineState> state;
};

TEST_F(ObjectBodies, EveryRouteRefusesJsonThatIsNotAnObjectAndDoesNothing) {
  Served api(add_state_routes, {state, bus, jobs, {}});
  auto events = bus->subscribe();
  const auto app_before = listing(app_data);

  struct Route {
    const char* method;
    const char* path;
  };
  const Route routes[] = {
      {"POST", "/api/v1/terms/accept"},
      {"PATCH", "/api/v1/settings"},
      {"PUT", "/api/v1/update/setting"},
      {"POST", "/api/v1/setup/create"},
      {"POST", "/api/v1/setup/join"},
      {"POST", "/api/v1/setup/restore"},
      {"POST", "/api/v1/setup/start-over"},
      {"POST", "/api/v1/setup/folder-check"},
      {"POST", "/api/v1/setup/resolve-conflict"},
      {"POST", "/api/v1/setup/recovery-words/saved"},
      {"POST", "/api/v1/setup/join/role"},
      {"POST", "/api/v1/settings/recovery-key/replace"},
      {"POST", "/api/v1/photos/lookup"},
      {"POST", "/api/v1/photos/delete-here"},
      {"POST", "/api/v1/photos/delete-extra-copies"},
      {"POST", "/api/v1/missing/restore"},
      {"POST", "/api/v1/folders/open"},
      {"POST", "/api/v1/files/not-from-a-phone/reveal"},
      {"PATCH", "/api/v1/devices/d1"},
      {"DELETE", "/api/v1/devices/d1"},
      {"POST", "/api/v1/pairing/p1/confirm"},
      {"POST", "/api/v1/cameras/s1/import"},
      {"POST", "/api/v1/network/fix-firewall"},
      {"POST", "/api/v1/network/open-system-settings"},
      {"POST", "/api/v1/diagnostics/own-log/continue"},
      {"POST", "/api/v1/this-computer/role"},
      {"POST", "/api/v1/mirror/trash/restore"},
      {"POST", "/api/v1/viewer/kept"},
      {"POST", "/api/v1/viewer/kept/remove"},
      {"POST", "/api/v1/mirrors"},
      {"POST", "/api/v1/mirrors/m1/trash/restore"},
      {"POST", "/api/v1/guard/resolve"},
      {"POST", "/api/v1/albums"},
      {"POST", "/api/v1/albums/a1/ops"},
      {"POST", "/api/v1/rules"},
      {"PUT", "/api/v1/rules/rule-trips"},
      {"POST", "/api/v1/rules/rule-trips/preview"},
      {"POST", "/api/v1/no-place/assign"},
      {"POST", "/api/v1/on-this-trip"},
  };
  // A number past every integer type is still a number, not an object.
  const char* bodies[] = {"[]",   R"(["not", "an", "object"])", R"("text")", "null",
                          "true", "18446744073709551616"};
  for (const auto& route : routes) {
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + body);
      // Changes that need a key carry one, so that the body is what is judged.
      auto r = api.call(route.method, route.path, std::string(body), "Idempotency-Key: k1\r\n");
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body["error"]["code"], "bad_request") << r.body;
      EXPECT_EQ(r.body["error"]["message"],
                "the request is not valid: wrong JSON or a wrong value");
    }
  }

  EXPECT_FALSE(state->terms_record().has_value());
  EXPECT_EQ(jobs->size(), 0U);
  EXPECT_FALSE(events.try_recv().has_value()) << "an event was published";
  EXPECT_EQ(listing(app_data), app_before);

  // The same engine state takes an object: the refusals above were the
  // bodies', not a state that could do nothing.
  const auto accepted = api.call("POST", "/api/v1/terms/accept", "{}");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_TRUE(state->terms_record().has_value());
  const auto looked = api.call("POST", "/api/v1/photos/lookup", "{}");
  EXPECT_EQ(looked.status, 200) << looked.body;
}

}  // namespace
}  // namespace qor_engine
