// The allow list file and the program's options.

#include "qor/relay/allow_list.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

#include "qor/record/formats/ids.hpp"
#include "qor/relay/options.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_relay {
namespace {

// Every byte is `n`, so a different `n` gives a different key and a test can name a device by one
// small number.
PublicKey filled_key(std::uint8_t n) {
  PublicKey k{};
  k.fill(n);
  return k;
}
std::string text_of(std::uint8_t n) { return qor_record::ids::DeviceId{filled_key(n)}.text(); }

TEST(AllowList, ParsesIdsAroundBlanksCommentsAndSpaces) {
  // The text packs the tolerated forms together: a comment, an empty line, an ID between spaces
  // and a tab with a CRLF ending, and an indented comment. The ID of key 9 stands only in that
  // comment and must not come out. Key 1 appears twice, the second time with no newline at the
  // end, and the set holds it once.
  const auto text = fmt::format("# two devices\n\n  {}\t\r\n   # {}\n{}\n{}", text_of(1),
                                text_of(9), text_of(2), text_of(1));
  auto keys = parse_allow_list(text);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::set<PublicKey>{filled_key(1), filled_key(2)}));
  auto none = parse_allow_list("# nobody yet\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AllowList, AFaultNamesItsLine) {
  const std::string upper = [] {
    auto t = text_of(1);
    // This case works only while the character at index 5 is a letter: `toupper` leaves a digit as
    // it is, and the line would then be a good ID. The cast to `unsigned char` is needed because
    // `toupper` is undefined for negative values.
    t[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[5])));
    return t;
  }();
  const struct {
    std::string line;
  } cases[] = {
      {upper},                          // one upper-case letter
      {text_of(1).substr(0, 52)},       // one character short
      {text_of(1) + "a"},               // one too many
      {"p" + text_of(1).substr(1)},     // another kind's prefix
      {text_of(1) + " " + text_of(2)},  // two on a line
      {"x"},
  };
  for (const auto& c : cases) {
    auto keys = parse_allow_list(fmt::format("{}\n\n{}\n", text_of(2), c.line));
    ASSERT_FALSE(keys) << c.line;
    EXPECT_EQ(keys.error(), "line 3: not a device ID") << c.line;
  }
}

TEST(AllowList, ReadingAFile) {
  qor_testkit::TempDir dir;
  const auto file = dir.path() / "allow.txt";
  auto missing = read_allow_list(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read " + file.string())) << missing.error();

  qor_testkit::write_file(file, "");
  auto empty = read_allow_list(file);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  qor_testkit::write_file(file, text_of(7) + "\nnope\n");
  auto bad = read_allow_list(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), file.string() + ": line 2: not a device ID");

  qor_testkit::write_file(file, text_of(7) + "\n");
  // `resize_file` extends the file with zero bytes to one byte over the limit. The first line is
  // still a good ID, and the error speaks of size, not of a line.
  std::filesystem::resize_file(file, kAllowListMaxBytes + 1);
  auto big = read_allow_list(file);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), file.string() + " is larger than 4 MiB");
}

TEST(RelayOptionsTest, ListenAddresses) {
  const struct {
    std::string_view text;
    // No value means the text must be refused, and `port` is then not compared. A bare "::1" is a
    // whole address with port 443, not "::" with port 1; an IPv6 address with a port needs
    // brackets. 65536 is one past what 16 bits hold.
    std::optional<std::string> address;
    std::uint16_t port;
  } cases[] = {
      {"192.0.2.1:8443", "192.0.2.1", 8443},
      {"192.0.2.1", "192.0.2.1", 443},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[2001:db8::1]:9000", "2001:db8::1", 9000},
      {"[::]", "::", 443},
      {"::1", "::1", 443},
      {"192.0.2.1:", std::nullopt, 0},
      {"192.0.2.1:65536", std::nullopt, 0},
      {"192.0.2.1:x", std::nullopt, 0},
      {"[::1]x", std::nullopt, 0},
      {"[::1", std::nullopt, 0},
      {"relay.example:443", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto ep = parse_listen(c.text);
    // Stops the test on a mismatch either way, so past the `continue` both `ep` and `c.address`
    // hold a value.
    ASSERT_EQ(ep.has_value(), c.address.has_value()) << c.text;
    if (!ep) continue;
    EXPECT_EQ(ep->address().to_string(), *c.address) << c.text;
    EXPECT_EQ(ep->port(), c.port) << c.text;
  }
}

TEST(RelayOptionsTest, TheCommandLine) {
  auto parse = [](std::vector<const char*> args) {
    // `parse_options` gets its arguments as `main` would, with the program's name first. The
    // pointers are to string literals, so they outlive this vector.
    args.insert(args.begin(), "qor-relay");
    return parse_options(static_cast<int>(args.size()), args.data());
  };
  auto all = parse({"--listen", "127.0.0.1:4433", "--cert", "c.pem", "--key", "k.pem", "--allow",
                    "a.txt", "--rate-cap", "1000000"});
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(all->listen.port(), 4433);
  EXPECT_EQ(all->certificate, "c.pem");
  EXPECT_EQ(all->key, "k.pem");
  EXPECT_EQ(all->allow_list, std::filesystem::path("a.txt"));
  EXPECT_EQ(all->rate_cap, 1'000'000u);

  auto defaults = parse({"--cert", "c.pem", "--key", "k.pem"});
  ASSERT_TRUE(defaults) << defaults.error().text;
  EXPECT_EQ(defaults->listen.port(), 443);
  EXPECT_TRUE(defaults->listen.address().is_unspecified());
  EXPECT_FALSE(defaults->allow_list);
  EXPECT_EQ(defaults->rate_cap, 0u);

  // Help comes back through the error side too, with code 0 to tell it from a usage error's 2, and
  // without asking for `--cert` or `--key`.
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().code, 0);
  EXPECT_NE(help.error().text.find("--allow"), std::string::npos);

  // One fault each: no `--key`, a listen text that is no address, a negative rate and an unknown
  // option.
  for (auto args : {std::vector<const char*>{"--cert", "c.pem"},
                    std::vector<const char*>{"--cert", "c", "--key", "k", "--listen", "here"},
                    std::vector<const char*>{"--cert", "c", "--key", "k", "--rate-cap", "-1"},
                    std::vector<const char*>{"--cert", "c", "--key", "k", "--bogus"}}) {
    auto r = parse(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 2);
    EXPECT_FALSE(r.error().text.empty());
  }
}

}  // namespace
}  // namespace qor_relay
