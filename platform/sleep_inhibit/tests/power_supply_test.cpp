// Where the power comes from, read from power-supply trees laid out as the
// kernel's /sys/class/power_supply, in real folders.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/sleep_inhibit/power.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using qor_sleep_inhibit::PowerSource;
namespace fs = std::filesystem;

// One supply folder to build. An empty `online` or `status` means that file is left out, not
// written empty; `type` is made either way, as a file or as a broken link.
struct Supply {
  std::string name;
  std::string type;  // "!" : a `type` that cannot be read
  std::string online;
  std::string status;
};

// `what` names the tree in a failure message, since the cases share one loop.
struct Case {
  std::string what;
  std::vector<Supply> supplies;
  PowerSource expected;
};

void lay_out(const fs::path& root, const std::vector<Supply>& supplies) {
  for (const auto& s : supplies) {
    const fs::path dir = root / s.name;
    fs::create_directories(dir);
    // The link points to a name in the same folder that lay_out never creates, so opening `type`
    // fails even for root, whom permission bits would not stop.
    if (s.type == "!") {
      fs::create_symlink(dir / "gone", dir / "type");
    } else {
      qor_testkit::write_file(dir / "type", s.type + "\n");
    }
    if (!s.online.empty()) qor_testkit::write_file(dir / "online", s.online + "\n");
    if (!s.status.empty()) qor_testkit::write_file(dir / "status", s.status + "\n");
  }
}

TEST(PowerSupply, TreesGiveTheirSource) {
  const std::vector<Case> cases = {
      {"mains only", {{"AC", "Mains", "1", ""}}, PowerSource::mains},
      {"battery discharging",
       {{"AC", "Mains", "0", ""}, {"BAT0", "Battery", "", "Discharging"}},
       PowerSource::battery},
      {"charging with mains online",
       {{"AC", "Mains", "1", ""}, {"BAT0", "Battery", "", "Charging"}},
       PowerSource::mains},
      {"UPS discharging", {{"ups", "UPS", "", "Discharging"}}, PowerSource::battery},
      {"no supply", {}, PowerSource::mains},
      {"an unreadable type", {{"odd", "!", "", ""}}, PowerSource::unknown},
      {"mains online decides over an unreadable type",
       {{"odd", "!", "", ""}, {"AC", "Mains", "1", ""}},
       PowerSource::mains},
      {"a full battery and no mains supply", {{"BAT0", "Battery", "", "Full"}}, PowerSource::mains},
      {"a battery without a status file", {{"BAT0", "Battery", "", ""}}, PowerSource::unknown},
      {"a USB supply alone", {{"usb", "USB", "1", ""}}, PowerSource::mains},
      {"a peripheral's battery discharging while on mains",
       {{"hid", "Battery", "", "Discharging"}, {"AC", "Mains", "1", ""}},
       PowerSource::mains},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that supplies of an earlier tree cannot sway a later one.
    qor_testkit::TempDir tree("qor-power-supply");
    lay_out(tree.path(), c.supplies);
    EXPECT_EQ(qor_sleep_inhibit::read_power_source(tree.path()), c.expected);
  }
}

// An empty folder counts as mains in the table above, while a path that does not exist or is not a
// folder gives unknown.
TEST(PowerSupply, ATreeThatCannotBeListedIsUnknown) {
  qor_testkit::TempDir tree("qor-power-supply");
  EXPECT_EQ(qor_sleep_inhibit::read_power_source(tree.path() / "missing"), PowerSource::unknown);
  // The text would be a valid type, so the result shows that a plain file in place of the tree is
  // not taken for a supply.
  qor_testkit::write_file(tree.path() / "file", "Mains\n");
  EXPECT_EQ(qor_sleep_inhibit::read_power_source(tree.path() / "file"), PowerSource::unknown);
}

// Passes contents straight to classify_supplies, without a tree; the fields are type, online and
// status, and nullopt stands for an absent file. The explicit length 13 keeps the zero byte and
// the "x" after the 11 letters of "Discharging"; without it the string would end at the zero and
// be the plain word.
TEST(PowerSupply, OddFileContents) {
  using qor_sleep_inhibit::SupplyFiles;
  // Words are compared whole, after the white space around them.
  const std::vector<std::pair<SupplyFiles, PowerSource>> cases = {
      {{"  Mains \r\n", "1\n", std::nullopt}, PowerSource::mains},
      {{"Mains", "10", std::nullopt}, PowerSource::mains},  // not online: nothing else decides
      {{"mains", "1", std::nullopt}, PowerSource::mains},   // no such type: ignored
      {{"Battery", std::nullopt, "discharging"}, PowerSource::mains},
      {{"Battery", std::nullopt, std::string("Discharging\0x", 13)}, PowerSource::mains},
      {{"", std::nullopt, std::nullopt}, PowerSource::mains},
      {{"Mains", std::nullopt, std::nullopt}, PowerSource::unknown},
  };
  for (const auto& [files, expected] : cases) {
    SCOPED_TRACE(files.type.value_or("(none)"));
    EXPECT_EQ(qor_sleep_inhibit::classify_supplies(std::vector<SupplyFiles>{files}), expected);
  }
}

}  // namespace
