/*
 * Writes relay settings to a temporary app-data folder, reads them back, and feeds the parser text
 * it has to turn down. Writing goes through SafeFs, reading takes the folder alone, and both meet
 * in one JSON file whose keys, values and permissions are compared as well. Text that cannot be
 * used as a setting comes out as the empty one, which stands for local-only, and not as an error.
 */
#include "qor/state/engine/relay_setting.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qor/clock/clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace rs = qor_state::relay_setting;

rs::RelaySetting local_only() { return {}; }

// The file's JSON in its key order, on one line.
std::string on_disk(const std::filesystem::path& app_data) {
  // ordered_json keeps the keys as the file has them; the plain json type would sort them and hide
  // a changed order.
  return nlohmann::ordered_json::parse(qor_testkit::read_file(app_data / rs::kFile)).dump();
}

TEST(RelaySetting, KeptAndReadBack) {
  qor_testkit::TempDir dir("relay-setting");
  const auto app_data = dir.path() / "app";
  const auto sfs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
  // The folder does not exist yet: reading gives the local-only setting, and the write below has
  // to create it.
  EXPECT_EQ(rs::read(app_data), local_only());

  const rs::RelaySetting family{"https://198.51.100.3:8443/", "/etc/qor/relay.pem"};
  ASSERT_TRUE(rs::write(sfs, app_data, family));
  EXPECT_EQ(rs::read(app_data), family);
  EXPECT_EQ(on_disk(app_data),
            R"({"v":1,"url":"https://198.51.100.3:8443/","anchors":"/etc/qor/relay.pem"})");
  struct stat st {};
  ASSERT_EQ(::stat((app_data / rs::kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty address replaces the relay: local-only from now on.
  ASSERT_TRUE(rs::write(sfs, app_data, rs::RelaySetting{}));
  EXPECT_EQ(rs::read(app_data), local_only());
  EXPECT_EQ(on_disk(app_data), R"({"v":1,"url":""})");
}

TEST(RelaySetting, AnythingElseIsLocalOnly) {
  // Accepted is the whole number 1 as "v" together with a string as "url"; the samples miss one or
  // the other, or are no JSON object.
  for (const char* text : {"", "{", "[]", "null", R"({"url":"https://r.example"})",
                           R"({"v":2,"url":"https://r.example"})", R"({"v":"1","url":"x"})",
                           R"({"v":1})", R"({"v":1,"url":7})", R"({"v":1.5,"url":"x"})"}) {
    EXPECT_EQ(rs::parse(text), local_only()) << text;
  }
  // The address is kept as written: the run loop's relay sync is the one
  // that finds it unusable and says so.
  EXPECT_EQ(rs::parse(R"({"v":1,"url":"http://r.example"})").url, "http://r.example");
}

TEST(RelaySetting, AnchorsOnlyAsAnAbsolutePath) {
  // An unusable path is dropped by itself, and the address next to it still counts.
  EXPECT_EQ(rs::parse(R"({"v":1,"url":"https://r.example","anchors":"relay.pem"})"),
            (rs::RelaySetting{"https://r.example", std::nullopt}));
  EXPECT_EQ(rs::parse(R"({"v":1,"url":"https://r.example","anchors":false})"),
            (rs::RelaySetting{"https://r.example", std::nullopt}));
  EXPECT_EQ(rs::parse(R"({"v":1,"url":"https://r.example","anchors":"/a/relay.pem"})"),
            (rs::RelaySetting{"https://r.example", "/a/relay.pem"}));
}

}  // namespace
