/*
 * Checks, by direct calls, how command-line arguments become a command and which folder holds the
 * app's data. Relay options are handled first: take_relay_options erases what it consumes from the
 * caller's vector, and parse_command then judges what is left, where an empty list means a plain
 * run. Failures come back as error text, compared here word for word.
 */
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
  // The whole argument has to match, so a known name with a value attached counts as unknown.
  EXPECT_EQ(parse_command(V{"--show=1"}).error(), "unknown option --show=1");
  // 0xFF can't occur in UTF-8, so the message carries U+FFFD (EF BF BD) in its place and stays
  // valid text.
  EXPECT_EQ(parse_command(V{"-\xff"}).error(), "unknown option -\xef\xbf\xbd");
}

TEST(Options, RelayTakenOutBeforeTheCommand) {
  using V = std::vector<std::string_view>;
  V args{"--relay", "https://relay.example.net:8443/", "--relay-anchors", "/etc/relay.pem"};
  auto given = take_relay_options(args);
  // Two layers: the outer one says parsing succeeded, the inner one that a relay was given.
  ASSERT_TRUE(given && *given);
  EXPECT_EQ((*given)->url, "https://relay.example.net:8443/");
  EXPECT_EQ((*given)->anchors, std::filesystem::path("/etc/relay.pem"));
  EXPECT_TRUE(args.empty());
  EXPECT_EQ(parse_command(args), Command::run);

  // An empty address is local-only from now on; other options stay.
  args = V{"--show", "--relay", ""};
  given = take_relay_options(args);
  ASSERT_TRUE(given && *given);
  EXPECT_EQ((*given)->url, "");
  EXPECT_EQ((*given)->anchors, std::nullopt);
  EXPECT_EQ(args, V{"--show"});

  args = V{"--show"};
  given = take_relay_options(args);
  ASSERT_TRUE(given);
  // No relay option gives nullopt, which differs from the empty url above: that one is a choice
  // the user made.
  EXPECT_EQ(*given, std::nullopt);

  args = V{"--relay", "http://relay.example.net"};
  EXPECT_EQ(take_relay_options(args).error(),
            "--relay: not a relay address: the scheme is not https");
  args = V{"--relay"};
  EXPECT_EQ(take_relay_options(args).error(), "--relay needs a value");
  args = V{"--relay-anchors", "/etc/relay.pem"};
  EXPECT_EQ(take_relay_options(args).error(), "--relay-anchors goes with --relay");
}

// The arguments are tried in order, and a relative one is passed over like a missing one. The
// first gets only "quorrel" appended, the other two ".local/share/quorrel".
TEST(Folders, AppDataNeverRelative) {
  using S = std::optional<std::string>;
  EXPECT_EQ(app_data_folder(S{"/d"}, S{"/h"}, S{"/p"}), std::filesystem::path("/d/quorrel"));
  EXPECT_EQ(app_data_folder(S{"rel"}, S{"/h"}, S{"/p"}),
            std::filesystem::path("/h/.local/share/quorrel"));
  EXPECT_EQ(app_data_folder(S{}, S{}, S{"/p"}), std::filesystem::path("/p/.local/share/quorrel"));
  EXPECT_EQ(app_data_folder(S{}, S{"Quorrel"}, S{"/p"}),
            std::filesystem::path("/p/.local/share/quorrel"));
  // With no absolute candidate there is no folder at all, rather than one that depends on the
  // working directory.
  EXPECT_EQ(app_data_folder(S{}, S{}, S{}), std::nullopt);
}

}  // namespace
