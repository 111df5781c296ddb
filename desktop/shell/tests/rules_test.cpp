/*
 * Checks the shell's rules with fixed inputs: the first window size, which URLs count as its own
 * or may be opened, the descriptor script, built-in assets, page commands and the link opener.
 * Most tests call one function and compare its answer, with near misses beside accepted values.
 * The command tests go through `ask`, which turns the callback of `run_command` into a return
 * value, while lambdas in `CommandEffects` record what a command did. The opener test runs a real
 * shell script from a temporary directory.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qor/desktop/shell/assets.hpp"
#include "qor/desktop/shell/commands.hpp"
#include "qor/desktop/shell/descriptor.hpp"
#include "qor/desktop/shell/opener.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_desktop::shell;
using nlohmann::json;

TEST(ShellRules, FirstSizeFollowsThePrimaryMonitor) {
  // The monitor size is divided by the scale first: 2560x1600 at 2.0 is 1280x800, and 90% of that
  // width and 85% of that height give 1152x680.
  EXPECT_EQ(initial_size(Size{2560, 1600}, 2.0), (Size{1152, 680}));
  // Fractions are cut off, not rounded: 921.6 becomes 921 and 652.8 becomes 652.
  EXPECT_EQ(initial_size(Size{1024, 768}, 1.0), (Size{921, 652}));
  EXPECT_EQ(initial_size(Size{3840, 2160}, 1.0), (Size{1280, 800}));
  // 720x510 would come out here, so the lower bound of 900x600 wins, even though the window is
  // then wider than the monitor.
  EXPECT_EQ(initial_size(Size{800, 600}, 1.0), (Size{900, 600}));
  // A zero scale must not be divided by; it gets the same default as a missing monitor.
  EXPECT_EQ(initial_size(Size{1920, 1080}, 0.0), (Size{1280, 800}));
  EXPECT_EQ(initial_size(std::nullopt, 1.0), (Size{1280, 800}));
}

TEST(ShellRules, OnlyTheAppsOwnPagesAndPlainWebLinks) {
  // The host may end at a slash, a question mark, a hash or the end of the text, and case does not
  // matter.
  for (auto url : {"qor://localhost/index.html", "qor://localhost", "QOR://LOCALHOST/x",
                   "qor://localhost?x", "qor://localhost#a"}) {
    EXPECT_TRUE(is_own_page(url)) << url;
  }
  // A prefix match would let through `localhost.evil`, `localhost@evil` and the port form, which
  // are all different origins.
  for (auto url : {"http://127.0.0.1:8000/", "https://quorrel.app/", "qor://localhost.evil/",
                   "qor://localhost@evil/", "qor://localhost:80/", "qor://other/index.html",
                   "about:blank", "javascript:alert(1)", "", "qor:/localhost/"}) {
    EXPECT_FALSE(is_own_page(url)) << url;
  }
  EXPECT_TRUE(link_allowed("https://quorrel.app/terms"));
  EXPECT_TRUE(link_allowed("http://example.com/a?b=c"));
  // Unlike the page check, the scheme must be lower case here. Spaces and control characters are
  // refused, as are the UTF-8 no-break space and line separator, and a byte that is not valid
  // UTF-8.
  for (auto link : {"HTTPS://quorrel.app/", "https://quorrel.app/a b", "https://quorrel.app/a\tb",
                    "https://quorrel.app/\xc2\xa0", "https://quorrel.app/\xe2\x80\xa8",
                    "file:///etc/passwd", "ms-windows-store://pdp/?ProductId=9PMMSR1CGPWG",
                    "https://x/\xff", " https://x/", "https://x/\n"}) {
    EXPECT_FALSE(link_allowed(link)) << link;
  }
  EXPECT_EQ(site_link("terms"), "https://quorrel.app/terms");
  EXPECT_EQ(site_link("whats-new"), "https://quorrel.app/whats-new");
  EXPECT_EQ(site_link("Terms"), std::nullopt);
  EXPECT_EQ(site_link("../x"), std::nullopt);
}

TEST(ShellRules, DescriptorOnlyFromPlainValues) {
  auto s =
      descriptor_script("qor://localhost", "http://127.0.0.1:4321/api/v1", "tok_EN-1.2", "m3d");
  ASSERT_TRUE(s);
  const std::string text(s->view());
  EXPECT_NE(text.find("window.location.origin !== \"qor://localhost\""), std::string::npos);
  EXPECT_NE(
      text.find(
          "base: \"http://127.0.0.1:4321/api/v1\", token: \"tok_EN-1.2\", media_token: \"m3d\""),
      std::string::npos);
  EXPECT_NE(text.find("enumerable: false"), std::string::npos);
  // The values land inside quoted JavaScript strings, so a quote, backslash or line break could
  // end or change the literal. Each bad value is tried both as token and as base.
  for (auto bad : {"a\"b", "a b", "a\\b", "a'b", "</script>", "a\nb", "\xc3\xa9"}) {
    EXPECT_FALSE(descriptor_script("qor://localhost", "http://127.0.0.1:1/api/v1", bad, "m"))
        << bad;
    EXPECT_FALSE(descriptor_script("qor://localhost", bad, "t", "m")) << bad;
  }
  // Moving must leave the source empty, so that the secret text lives in one object only. The
  // optional itself still holds a value, which keeps `s->view()` valid.
  WipedText moved = std::move(*s);
  EXPECT_EQ(s->view(), "");
  EXPECT_EQ(moved.view().substr(0, 11), "(function (");
}

TEST(ShellAssets, PageFilesAndNothingElse) {
  auto index = find_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("Starting Quorrel…"), std::string::npos);
  EXPECT_EQ(find_asset("/")->bytes, index->bytes);
  EXPECT_FALSE(check_assets());
  // Lookup is by exact path: leading slash and case count, and dot segments are not resolved.
  for (auto p : {"/nope", "/../index.html", "/index.html/", "index.html", "/INDEX.HTML", "/app.js"})
    EXPECT_FALSE(find_asset(p)) << p;
}

// Runs a command to its answer with the given effects.
Answer ask(const json& message, const CommandEffects& fx = {}) {
  // The callback writes to this local by reference, so the answer has to arrive before
  // `run_command` returns; a missing one fails the test and yields a refusal.
  std::optional<Answer> got;
  run_command(message, fx, [&](Answer a) { got = std::move(a); });
  EXPECT_TRUE(got.has_value());
  return got.value_or(Answer::refused("no answer"));
}

TEST(ShellCommands, AnswersAndRefusals) {
  int drawn = 0;
  std::vector<std::string> opened;
  // Starts as a text no command sends, so a later `nullopt` proves that the dialog effect really
  // ran without a start folder.
  std::optional<std::string> dialog_start = "unset";
  CommandEffects fx;
  fx.page_drawn = [&] { ++drawn; };
  fx.open_link = [&](const std::string& l) {
    opened.push_back(l);
    return true;
  };
  fx.startup_line = [] { return std::optional<std::string>("hidden"); };
  fx.pick_folder = [&](std::optional<std::string> start, auto done) {
    dialog_start = start;
    done(std::nullopt);
  };

  EXPECT_EQ(ask({{"cmd", "page_drawn"}}, fx).value, json(nullptr));
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(ask({{"cmd", "startup_line"}, {"args", json::object()}}, fx).value, json("hidden"));
  EXPECT_EQ(ask({{"cmd", "startup_line"}}).value, json("unknown"));
  // An unknown page name is answered with false, not refused, and `opened` below shows that no
  // link went out for it.
  EXPECT_EQ(ask({{"cmd", "open_site_page"}, {"args", {{"page", "Terms"}}}}, fx).value, json(false));
  EXPECT_EQ(ask({{"cmd", "open_site_page"}, {"args", {{"page", "privacy"}}}}, fx).value,
            json(true));
  EXPECT_EQ(opened, std::vector<std::string>{"https://quorrel.app/privacy"});
  EXPECT_EQ(ask({{"cmd", "open_store_page"}, {"args", {{"extension", "heif"}}}}, fx).value,
            json(false));
  // No effect was set for these commands, and they still answer false instead of failing.
  for (auto cmd : {"open_startup_settings", "store_package", "restart_to_update"}) {
    EXPECT_EQ(ask({{"cmd", cmd}}, fx).value, json(false)) << cmd;
  }
  EXPECT_EQ(ask({{"cmd", "pick_folder"}, {"args", {{"start", "/tmp/x"}}}}, fx).value,
            json(nullptr));
  EXPECT_EQ(dialog_start, "/tmp/x");
  EXPECT_EQ(ask({{"cmd", "pick_folder"}}, fx).value, json(nullptr));
  EXPECT_EQ(dialog_start, std::nullopt);

  // Refused, with nothing done.
  const json refused[] = {
      {{"cmd", "open_site_page"}},
      {{"cmd", "open_site_page"}, {"args", {{"page", 3}}}},
      {{"cmd", "open_store_page"}, {"args", {{"extension", json::array()}}}},
      {{"cmd", "pick_folder"}, {"args", {{"start", 7}}}},
      {{"cmd", "pick_folder"}, {"args", "start"}},
      {{"cmd", "rm_rf"}},
      {{"cmd", 1}},
      json("page_drawn"),
      json(nullptr),
  };
  // A refusal carries no value but an error text, which sets it apart from a successful answer of
  // JSON null.
  for (const auto& m : refused) {
    const auto a = ask(m, fx);
    EXPECT_FALSE(a.value) << m.dump();
    EXPECT_FALSE(a.error.empty()) << m.dump();
  }
  // Both counts still stand where the accepted commands left them.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(drawn, 1);
}

TEST(ShellOpener, StartsTheToolOnlyForPlainWebLinks) {
  qor_testkit::TempDir tmp;
  const auto tool = tmp.path() / "opener";
  const auto got = tmp.path() / "got";
  // The script records its argument count and first argument, each followed by a bar. The unnamed
  // stream closes at the end of this statement, before the file is run; Linux refuses to execute a
  // file still open for writing.
  std::ofstream(tool) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$1\" > '" << got.string() << "'\n";
  ::chmod(tool.c_str(), 0755);
  EXPECT_FALSE(open_link("https://quorrel.app/a\tb", tool));
  EXPECT_FALSE(open_link("HTTPS://quorrel.app/", tool));
  EXPECT_FALSE(open_link("https://quorrel.app/", (tmp.path() / "missing").string()));
  EXPECT_FALSE(fs::exists(got));
  // Shell syntax in the link must reach the tool unchanged as a single argument, which a command
  // line passed through a shell would not do.
  ASSERT_TRUE(open_link("https://quorrel.app/terms?a=$(id)&b=`x`", tool));
  auto read = [&] {
    std::ifstream in(got);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The tool runs as its own process and may finish after `open_link` returns, so the file is
  // polled; until it exists, `read` gives an empty string.
  ASSERT_TRUE(
      qor_testkit::eventually([&] { return read().ends_with("|"); }, std::chrono::seconds(10)));
  EXPECT_EQ(read(), "1|https://quorrel.app/terms?a=$(id)&b=`x`|");
}

}  // namespace
