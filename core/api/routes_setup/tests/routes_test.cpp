// The first-start routes served on 127.0.0.1 through every layer of the
// local API: over the real engine state without a family, and over a
// scripted host for the states that need a running node.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>

#include "qor/api/interface/interface.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "scripted_host.hpp"
#include "served.hpp"

namespace qor_api::routes_setup {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;
using served_test::Reply;
using served_test::Served;
using setup_test::ScriptedHost;
using setup_test::ScriptedNode;

// A scripted host whose probe notes every folder it was asked about.
struct CountingHost {
  // Shared with the server, so a test can go on changing the host while its routes are being
  // served.
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  // Atomic because the probe may run on a server thread while the test reads the count. The lambda
  // below holds its own pointer to it, not one to this struct.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);

  CountingHost() {
    host->checks.space = nullptr;
    host->checks.volume = [n = checks](const fs::path&) {
      ++*n;
      // The fixed answer makes the file system read "ext4" whatever volume the temporary folder is
      // really on.
      return qor_library::volume::VolumeInfo{"ext4", false, false};
    };
  }
  // Every AppState gets the same host, which is why these tests can pass a null engine to Served.
  HostOf host_of() const {
    return [h = host](const server::AppState&) -> std::shared_ptr<FirstStartHost> { return h; };
  }
};

class SetupRoutes : public ::testing::Test {
 protected:
  // The engine keeps its data inside the fixture's own folder. The fixture outlives the test body,
  // so that folder is still there while a local Served shuts down.
  std::shared_ptr<qor_state::EngineState> engine() {
    qor_state::EngineStateConfig c;
    c.clock = qor_clock::ManualClock::shared();
    c.app_version = "1.2.3";
    c.app_data = dir.path() / "app";
    c.headless = true;
    return qor_state::EngineState::create(std::move(c));
  }
  qor_testkit::TempDir dir{"qor-setup-routes"};
};

TEST_F(SetupRoutes, OverTheEngineStateWithoutAFamily) {
  Served api(engine(), engine_hosts());
  // Compared again after the refused finish and after each resolve-conflict, to show that none of
  // them moves first start along.
  const json first{{"family_created", false}, {"recovery_key", "not_saved"}, {"step", "family"}};
  EXPECT_EQ(api.call("GET", "/api/v1/setup").body, first);

  auto drives = api.call("GET", "/api/v1/setup/drives");
  EXPECT_EQ(drives.status, 200);
  EXPECT_TRUE(drives.body.at("drives").is_array());
  EXPECT_TRUE(drives.body.at("library_bytes_estimate").is_null());
  // The drive holding the home folder suggests a folder in it, which a
  // person can write, rather than one at the volume's top.
  const char* home = std::getenv("HOME");
  // Needs an absolute HOME that exists and at least one listed drive. On a machine without them,
  // such as a bare container, this part is passed over.
  if (home != nullptr && home[0] == '/' && fs::is_directory(home) &&
      !drives.body.at("drives").empty()) {
    const json& first_drive = drives.body.at("drives")[0];
    EXPECT_EQ(first_drive.at("id"), home);
    EXPECT_EQ(first_drive.at("system"), true);
    EXPECT_EQ(first_drive.at("suggested_folder"), std::string(home) + "/Family Photos");
  }

  auto finish = api.call("POST", "/api/v1/setup/finish");
  EXPECT_EQ(finish.status, 412);
  EXPECT_EQ(finish.body["error"]["code"], "precondition_failed");
  EXPECT_EQ(finish.body["error"]["message"], "no family yet");
  EXPECT_EQ(api.call("GET", "/api/v1/setup").body, first);

  auto check = api.call("POST", "/api/v1/setup/folder-check",
                        json{{"path", dir.str() + "/Family Photos"}}.dump());
  // The check looks at the real temporary volume, which may have too little room, so 507 is
  // accepted as well. The fields are compared only for a 200.
  ASSERT_EQ(check.status == 200 || check.status == 507, true) << check.body;
  if (check.status == 200) {
    EXPECT_EQ(check.body["exists"], false);
    EXPECT_EQ(check.body["writable"], true);
  }

  for (const char* body : {R"({"action":"start_new_family"})", "{}"}) {
    auto r = api.call("POST", "/api/v1/setup/resolve-conflict", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first);
  }
  auto code = api.call("GET", "/api/v1/reconnect-code");
  EXPECT_EQ(code.status, 412);
}

TEST_F(SetupRoutes, FolderCheckBodies) {
  CountingHost h;
  Served api(nullptr, h.host_of());
  // An object whose path is absent or not a string is a 422, while valid JSON that is not an
  // object, in the next loop, is a 400.
  for (const char* body : {"{}", R"({"path":7})", R"({"path":null})"}) {
    auto r = api.call("POST", "/api/v1/setup/folder-check", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.body["error"]["message"], "path is required") << body;
  }
  for (const char* body : {R"(["/tmp"])", R"("/tmp")"}) {
    auto r = api.call("POST", "/api/v1/setup/folder-check", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"]["code"], "bad_request") << body;
  }
  // A refused body must be turned away before the volume is probed.
  EXPECT_EQ(*h.checks, 0);

  auto not_json = api.call("POST", "/api/v1/setup/folder-check", "{path: /tmp");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body["error"]["code"], "bad_request");
  auto resolve = api.call("POST", "/api/v1/setup/resolve-conflict", "nope");
  EXPECT_EQ(resolve.status, 400);
  EXPECT_EQ(*h.checks, 0);

  // The spaces matter: the answer repeats the path exactly as sent, yet the folder is found, so
  // the check itself works on the trimmed path. Untrimmed, it would not begin with a slash.
  const std::string sent = " " + dir.str() + " ";
  auto ok = api.call("POST", "/api/v1/setup/folder-check", json{{"path", sent}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["path"], sent);
  EXPECT_EQ(ok.body["exists"], true);
  EXPECT_EQ(ok.body["file_system"], "ext4");
  // Still one probe in all, so a check asks about its volume exactly once.
  EXPECT_EQ(*h.checks, 1);

  auto relative = api.call("POST", "/api/v1/setup/folder-check", R"({"path":"Photos"})");
  EXPECT_EQ(relative.status, 422);
  EXPECT_EQ(relative.body["error"]["details"]["fields"][0]["problem"], "not_absolute");
}

TEST_F(SetupRoutes, FinishAndReconnectCodeWithAFamily) {
  CountingHost h;
  Served api(nullptr, h.host_of());
  // The node and step are set without the host's mutex, so change them only between calls. Each
  // call blocks until its answer has been read to the end.
  auto node = std::make_shared<ScriptedNode>();
  node->role = 1;
  h.host->node = node;
  h.host->current = qor_state::Step::ready;

  // Finishing is repeatable: the first round moves the step from ready to done, and the later ones
  // find it done and answer the same.
  for (int i = 0; i < 3; ++i) {
    auto r = api.call("POST", "/api/v1/setup/finish");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"step", "done"}}));
  }
  // The family counts as created because the host now has a node; the recovery key is unset, hence
  // "not_saved".
  EXPECT_EQ(api.call("GET", "/api/v1/setup").body,
            (json{{"family_created", true}, {"recovery_key", "not_saved"}, {"step", "done"}}));

  // The node has both the wrong role and no address here, and the answer is 403, so the role is
  // judged before the addresses.
  auto mirror = api.call("GET", "/api/v1/reconnect-code");
  EXPECT_EQ(mirror.status, 403);
  EXPECT_EQ(mirror.body["error"]["code"], "role_not_allowed");

  // With role 0 the request gets past the role check and stops at the empty address list, a 409.
  node->role = 0;
  auto none = api.call("GET", "/api/v1/reconnect-code");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"]["details"], (json{{"reason", "no_address"}}));

  // The host shares this node object, so the new address shows in the next request without setting
  // the node again.
  node->addrs = {qor_crypto::qr::SocketAddress::v4({10, 0, 0, 7}, 47801)};
  auto code = api.call("GET", "/api/v1/reconnect-code");
  ASSERT_EQ(code.status, 200) << code.body;
  EXPECT_TRUE(code.body["link"].get<std::string>().starts_with("qor://"));
  EXPECT_FALSE(code.body["qr_svg"].get<std::string>().empty());
}

}  // namespace
}  // namespace qor_api::routes_setup
