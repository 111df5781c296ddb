#include <gtest/gtest.h>

#include "qor/desktop/app/entry.hpp"

namespace {

using namespace qor_desktop;

TEST(Options, AtMostOneKnownOption) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(parse_command(V{}), Command::run);
  EXPECT_EQ(parse_command(V{"--autostart"}), Command::autostart);
  EXPECT_EQ(parse_command(V{"--show"}), Command::show);
  EXPECT_EQ(parse_command(V{"--quit"}), Command::quit);
  EXPECT_EQ(parse_command(V{"--remove-autostart"}), Command::remove_autostart);
  EXPECT_EQ(parse_command(V{"--autostart", "--show"}).error(), kAtMostOne);
  EXPECT_EQ(parse_command(V{"--bogus"}).error(), "unknown option --bogus");
  EXPECT_EQ(parse_command(V{"--show=1"}).error(), "unknown option --show=1");
  EXPECT_EQ(parse_command(V{"-\xff"}).error(), "unknown option -\xef\xbf\xbd");
}

TEST(Folders, AppDataNeverRelative) {
  using S = std::optional<std::string>;
  EXPECT_EQ(app_data_folder(S{"/d"}, S{"/h"}, S{"/p"}), std::filesystem::path("/d/quorrel"));
  EXPECT_EQ(app_data_folder(S{"rel"}, S{"/h"}, S{"/p"}),
            std::filesystem::path("/h/.local/share/quorrel"));
  EXPECT_EQ(app_data_folder(S{}, S{}, S{"/p"}), std::filesystem::path("/p/.local/share/quorrel"));
  EXPECT_EQ(app_data_folder(S{}, S{"Quorrel"}, S{"/p"}),
            std::filesystem::path("/p/.local/share/quorrel"));
  EXPECT_EQ(app_data_folder(S{}, S{}, S{}), std::nullopt);
}

}  // namespace
