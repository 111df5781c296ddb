/*
 * Checks the key store marker in two layers: the five-line text that format_marker writes and
 * parse_marker reads, and FileMarker, which keeps that text in system-store.in-use inside the keys
 * folder. The text tests use no disk. The file tests follow a marker from absent through create,
 * write and clear, and make sure that a damaged marker is an error and is not taken for an absent
 * one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/keystore/system/marker.hpp"
#include "temp_dir.hpp"

namespace ks = qor_keystore;
namespace sys = qor_keystore::system;
using keystore_test::mode_of;
using keystore_test::read_file;
using keystore_test::TempDir;
using keystore_test::write_file;
namespace fs = std::filesystem;

namespace {

// Byte i is i * 17, so byte 1 is 0x11 and byte 15 is 255, or ff. The loop in the first test builds
// the same 16 bytes.
const std::string kInstallHex = "00112233445566778899aabbccddeeff";

// Builds the text without format_marker, so that a mistake there cannot hide itself. The defaults
// form a valid marker and a case changes just what it tests. The arguments are not in the order of
// the lines: file and remove come first here but last in the text.
std::string marker_text(std::string_view file = "gone", std::string_view remove = "no",
                        std::string_view kind = "secret_service",
                        std::string_view install = kInstallHex) {
  return fmt::format("qor-system-store 1\nkind={}\ninstall={}\nfile={}\nremove={}\n", kind, install,
                     file, remove);
}

TEST(MarkerText, WritesFiveLinesAndReadsThemBack) {
  sys::MarkerData d{42, {}, true, ks::StoreKind::Keychain};
  for (int i = 0; i < 16; ++i) d.install[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(sys::format_marker(d), marker_text("kept:42", "yes", "keychain", kInstallHex));
  EXPECT_EQ(sys::parse_marker(sys::format_marker(d)), d);
  // No file value is written as "gone", while 42 above became "kept:42".
  sys::MarkerData gone{std::nullopt, d.install, false, ks::StoreKind::File};
  EXPECT_EQ(sys::parse_marker(sys::format_marker(gone)), gone);
}

// The reader forgives a missing last line feed, CRLF line ends and upper-case hex, but not an
// extra empty line, another version, an unknown kind or an install ID that is a digit short or
// long. The kept number must fit 64 bits: 18446744073709551615 is read, and one more is refused
// instead of wrapping to 0.
TEST(MarkerText, ReadsOnlyTheFormThisProgramWrites) {
  struct Case {
    std::string text;
    bool readable;
  };
  std::string no_final_lf = marker_text("gone", "yes");
  no_final_lf.pop_back();
  std::string crlf;
  for (char c : marker_text("kept:18446744073709551615")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string upper_hex = marker_text("gone", "no", "file", "00112233445566778899AABBCCDDEEFF");
  // In the version case, substr(18) cuts off "qor-system-store 1", which is 18 characters, so just
  // the number in the first line differs.
  const std::vector<Case> cases = {
      {marker_text(), true},
      {no_final_lf, true},
      {crlf, true},
      {upper_hex, true},
      {marker_text() + "\n", false},
      {marker_text("gone", "yes please"), false},
      {marker_text("gone", "no", "secret_service", kInstallHex.substr(1)), false},
      {marker_text("gone", "no", "secret_service", kInstallHex + "0"), false},
      {"qor-system-store 2" + marker_text().substr(18), false},
      {marker_text("gone", "no", "vault"), false},
      {marker_text("kept:"), false},
      {marker_text("kept:18446744073709551616"), false},
      {marker_text("kept:-1"), false},
      {marker_text("kept"), false},
      {marker_text("gone", "no", "file", "0011223344556677889900aabbccddxx"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::parse_marker(c.text).has_value(), c.readable) << c.text;
  }
  EXPECT_EQ(sys::parse_marker(crlf)->file, 18446744073709551615ull);
  EXPECT_EQ(sys::parse_marker(upper_hex)->install[15], 0xff);
}

class FileMarkerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path keys = tmp.path() / "keys";
  sys::FileMarker marker{keys};
  sys::MarkerData data{std::nullopt, {1, 2, 3}, false, ks::StoreKind::SecretService};
};

TEST_F(FileMarkerTest, WriteCreateReadAndClear) {
  // Reading, clearing and cleaning up all succeed without the folder, and none of them makes it.
  auto none = marker.read();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(keys));
  EXPECT_TRUE(marker.clear().has_value());
  EXPECT_TRUE(marker.clean_up().has_value());

  auto made = marker.create(data);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Nothing in the result means that this call made the marker. If one was there already, create
  // returns that one and writes nothing, so the caller learns whose marker holds; write, further
  // down, does replace it.
  EXPECT_FALSE(made->has_value());
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "system-store.in-use"), 0600u);

  sys::MarkerData other = data;
  other.install[0] = 9;
  auto first = marker.create(other);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, data);

  ASSERT_TRUE(marker.write(other).has_value());
  EXPECT_EQ(*marker.read().value(), other);
  ASSERT_TRUE(marker.clear().has_value());
  EXPECT_FALSE(marker.read().value().has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 0);
}

TEST_F(FileMarkerTest, RefusesWhatIsNotAMarker) {
  fs::create_directories(keys);
  // The first line is right but the other four are missing. That must be an error, as an empty
  // answer would say that no marker was ever made.
  write_file(keys / "system-store.in-use", "qor-system-store 1\n");
  auto bad = marker.read();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "the key store marker is not in the form this program writes");

  fs::remove(keys / "system-store.in-use");
  fs::create_directory(keys / "system-store.in-use");
  auto folder = marker.read();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "a link or a folder is in the key store marker's place");
}

// The random part must be exactly 16 lower-case hex digits. The upper-case name and the one with
// 15 digits are left alone, and so is the leftover of device.key, which is the key store's to
// remove.
TEST_F(FileMarkerTest, CleanUpRemovesOnlyItsOwnLeftovers) {
  fs::create_directories(keys);
  write_file(keys / "system-store.in-use.0123456789abcdef.tmp", "");
  write_file(keys / "system-store.in-use.0123456789ABCDEF.tmp", "");
  write_file(keys / "system-store.in-use.0123456789abcde.tmp", "");
  write_file(keys / "device.key.0123456789abcdef.tmp", "");
  ASSERT_TRUE(marker.clean_up().has_value());
  EXPECT_FALSE(fs::exists(keys / "system-store.in-use.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(keys / "system-store.in-use.0123456789ABCDEF.tmp"));
  EXPECT_TRUE(fs::exists(keys / "system-store.in-use.0123456789abcde.tmp"));
  EXPECT_TRUE(fs::exists(keys / "device.key.0123456789abcdef.tmp"));
}

}  // namespace
