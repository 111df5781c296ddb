// This computer's settings: the start at sign-in through the shell's
// function and start-with-computer.json.
#include <stdexcept>

#include "qor/state/engine/start_with_computer.hpp"
#include "qor/testkit/log_capture.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

using nlohmann::json;

class SettingsTest : public StateTest {
 protected:
  fs::path file() const { return app_data / "start-with-computer.json"; }
};

TEST_F(SettingsTest, TheFileReader) {
  // Without a file the setting is on; only a readable "off" changes that.
  EXPECT_TRUE(start_with_computer::read(app_data));  // missing
  fs::create_directories(app_data);
  struct Case {
    const char* text;
    bool on;
  };
  // Off takes an object with the whole number 1 as version and a real false. Another version, 1.0,
  // a 0 in place of false, an array, cut-off text and an empty file all fall back to on.
  for (auto c : {Case{R"({"v":1,"on":false})", false}, Case{R"({"v":1,"on":true})", true},
                 Case{R"({"v":2,"on":false})", true}, Case{R"({"v":1.0,"on":false})", true},
                 Case{R"({"v":1,"on":0})", true}, Case{R"([1])", true},
                 Case{"{\"v\":1,\"on\":fal", true}, Case{"", true}}) {
    qor_testkit::write_file(file(), c.text);
    EXPECT_EQ(start_with_computer::read(app_data), c.on) << c.text;
  }
  // The text is compared, which pins the key order as well: a plain nlohmann::json would sort "on"
  // before "v".
  EXPECT_EQ(start_with_computer::to_json(false).dump(), R"({"v":1,"on":false})");
}

TEST_F(SettingsTest, BadBodiesListEveryBadKeyInKeyOrderAndChangeNothing) {
  auto s = make();
  int calls = 0;
  s->set_start_with_computer_apply([&](bool) { ++calls; });
  // Valid JSON that is not an object is refused as a whole, before any key is looked at.
  for (const json& body : {json::array({true}), json("on"), json(3)}) {
    auto r = s->patch_settings(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), "the body must be an object");
  }
  // One wrong type and one unknown key in the same body: both have to be listed, not just the
  // first one met.
  auto r = s->patch_settings(json{{"trash_days", 30}, {"start_with_computer", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "settings");
  EXPECT_EQ(
      *r.error().details(),
      (json{{"fields",
             {{{"field", "start_with_computer"}, {"problem", "must be true or false"}},
              {{"field", "trash_days"}, {"problem", "is not a setting that can be changed"}}}}}));
  // An empty object asks for no change. It succeeds and answers with the present settings, without
  // calling the shell or writing the file.
  auto empty = s->patch_settings(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (json{{"start_with_computer", true}}));
  // Covers every request above, the accepted empty one included.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, AChangeIsAppliedKeptAndRead) {
  auto s = make();
  std::vector<bool> applied;
  s->set_start_with_computer_apply([&](bool on) { applied.push_back(on); });
  auto r = s->patch_settings(json{{"start_with_computer", false}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"start_with_computer", false}}));
  EXPECT_EQ(s->settings(), (json{{"start_with_computer", false}}));
  // Exactly one call, with the new value.
  EXPECT_EQ(applied, std::vector<bool>{false});
  EXPECT_EQ(json::parse(qor_testkit::read_file(file())), (json{{"v", 1}, {"on", false}}));
  // A second engine state knows the choice only from the file, so this shows that it outlives the
  // first.
  EXPECT_FALSE(make()->start_with_computer_now());
}

TEST_F(SettingsTest, ARefusingShellChangesNothing) {
  auto& logs = qor_testkit::LogCapture::get();
  logs.clear();
  auto s = make();
  // The shell's function reports failure by throwing. patch_settings has to catch that and turn it
  // into an error answer.
  s->set_start_with_computer_apply([](bool) { throw std::runtime_error("login items refused"); });
  auto r = s->patch_settings(json{{"start_with_computer", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_EQ(r.error().message(), "the start at sign-in could not be changed on this computer");
  EXPECT_EQ(s->settings(), (json{{"start_with_computer", true}}));
  // The shell is asked before anything is written, so its refusal leaves no file that claims a
  // change.
  EXPECT_FALSE(fs::exists(file()));
  const auto warned = logs.with_message("the start at sign-in could not be changed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("on"), "false");
  // The shell's own words go to the log; the answer carries only the general sentence.
  EXPECT_EQ(warned[0].fields.at("why"), "login items refused");
}

TEST_F(SettingsTest, AFailedWriteSwitchesTheShellBack) {
  // The hook is asked at each step of a file write, and an error it returns makes that step fail.
  // Only "write" fails here, as on a full disk.
  auto s = make({.write_step = [](std::string_view step, const fs::path&) -> std::error_code {
    return step == "write" ? std::make_error_code(std::errc::no_space_on_device)
                           : std::error_code{};
  }});
  std::vector<bool> applied;
  s->set_start_with_computer_apply([&](bool on) { applied.push_back(on); });
  auto r = s->patch_settings(json{{"start_with_computer", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(r.error().message().starts_with("the setting could not be kept: "))
      << r.error().message();
  // First the change, then the way back: the shell had already switched to false when the write
  // failed, so it is called again with the old value. Without the second call the shell and the
  // setting would disagree.
  EXPECT_EQ(applied, (std::vector<bool>{false, true}));
  EXPECT_EQ(s->settings(), (json{{"start_with_computer", true}}));
}

TEST_F(SettingsTest, EngineInformationOnFirstStartAndUpdates) {
  auto s = make();
  auto info = s->engine_info();
  EXPECT_EQ(info, (json{{"api_version", "1.0"},
                        {"engine_version", "1.2.3"},
                        {"platform", "linux"},
                        {"headless", false},
                        {"packaging", "not_packaged"},
                        {"setup_done", false},
                        {"key_store", "file"}}));
  // Zero stands for no build number, and the key is left out instead of being shown as 0.
  s->set_build_number(0);
  EXPECT_FALSE(s->engine_info().contains("build_number"));
  s->set_build_number(42);
  // A packaging value without a word of its own is shown as "unknown".
  s->set_packaging(2);
  EXPECT_EQ(s->engine_info()["build_number"], 42);
  EXPECT_EQ(s->engine_info()["packaging"], "unknown");

  // A well-formed body gets the refusal of this build, while the malformed ones below get a 422
  // naming the key "on".
  EXPECT_EQ(EngineState::put_update_setting(json{{"on", true}}).error().message(),
            "this build does not check for updates");
  for (const json& bad : {json{{"on", "x"}}, json::object(), json::array()}) {
    auto e = EngineState::put_update_setting(bad).error();
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.message(), "on");
  }
}

TEST_F(SettingsTest, TheRelayClosureIsLoggedOnceForEachReason) {
  auto& logs = qor_testkit::LogCapture::get();
  logs.clear();
  auto s = make();
  // Searches the log anew at each call, so every count below includes the lines before it.
  const auto closed = [&] { return logs.with_message("the relay is closed: local-only"); };
  s->set_relay_block("bad_relay_address");
  s->set_relay_block("bad_relay_address");
  ASSERT_EQ(closed().size(), 1u);
  EXPECT_EQ(closed()[0].fields.at("reason"), "bad_relay_address");
  s->set_relay_block("relay_refused");
  EXPECT_EQ(closed().size(), 2u);
  // Lifting the block forgets the last reason. The same reason after it is news again and is
  // logged a third time, while a plain repeat, as at the start, is not.
  s->set_relay_block(std::nullopt);
  s->set_relay_block("relay_refused");
  EXPECT_EQ(closed().size(), 3u);
}

}  // namespace
}  // namespace qor_state::testing
