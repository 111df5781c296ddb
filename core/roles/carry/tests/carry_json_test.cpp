// The page's view of the photos a Viewer carries, read from a real carry
// folder filled the way a phone's backup fills it, strays included.

#include "qor/roles/carry/carry_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "carry_fixture.hpp"

namespace carry_json_test {
namespace {

using namespace library_test;
using namespace carry_test;
using namespace qor_roles::carry;
using nlohmann::json;
using qor_record::ids::DeviceId;

using CarryJsonTest = carry_test::CarryTest;

// The whole objects are compared, so an added, renamed or dropped key fails here as surely as a
// wrong count. The list repeats the two stray counts but has no byte total.
TEST_F(CarryJsonTest, NothingCarriedShowsZerosAndAnEmptyList) {
  EXPECT_EQ(carry_json(*lib),
            json({{"photos", 0}, {"bytes", 0}, {"unexplained_files", 0}, {"wrong_size_files", 0}}));
  EXPECT_EQ(carry_list_json(*lib),
            json({{"photos", json::array()}, {"unexplained_files", 0}, {"wrong_size_files", 0}}));
}

TEST_F(CarryJsonTest, CarriedPhotosAndStraysAreCountedApart) {
  const DeviceId other = library_test::device(8);
  // One day before the epoch (24 h is 86,400,000 ms), so the capture time has to survive as a
  // signed number.
  const Hash32 old = carry("taken before 1970", -86'400'000, phone);
  const Hash32 unknown = carry("no capture time at all", std::nullopt, other);
  // A file without a sidecar, and one beside a sidecar of another size.
  qor_testkit::write_file(paths.carry / phone.text() / "stray.jpg", "stray");
  const Hash32 shrunk = carry("this one is cut short later", 5, phone);
  const auto shrunk_file = lib->carry_file(shrunk);
  ASSERT_TRUE(shrunk_file.has_value());
  // The sidecar still records the 27 bytes first placed while the file now has 3, so this photo
  // leaves the carried ones and counts as a wrong size.
  qor_testkit::write_file(*shrunk_file, "cut");

  const json summary = carry_json(*lib);
  EXPECT_EQ(summary["photos"], 2);
  // 17 + 22 = 39 bytes: neither the 5 bytes of the stray nor the 3 of the cut file are in the sum.
  EXPECT_EQ(summary["bytes"],
            std::string("taken before 1970").size() + std::string("no capture time at all").size());
  EXPECT_EQ(summary["unexplained_files"], 1);
  EXPECT_EQ(summary["wrong_size_files"], 1);

  const json list = carry_list_json(*lib);
  EXPECT_EQ(list["unexplained_files"], 1);
  EXPECT_EQ(list["wrong_size_files"], 1);
  ASSERT_EQ(list["photos"].size(), 2u);
  // Looked up by hash because these checks take no scan order for granted; the order has its own
  // check at the end.
  std::map<std::string, json> by_hash;
  for (const auto& p : list["photos"]) by_hash[p["hash"].get<std::string>()] = p;
  ASSERT_TRUE(by_hash.contains(old.text()));
  ASSERT_TRUE(by_hash.contains(unknown.text()));
  EXPECT_EQ(by_hash[old.text()]["taken_ms"], -86'400'000);
  EXPECT_EQ(by_hash[old.text()]["from"], phone.text());
  EXPECT_EQ(by_hash[old.text()]["size"], std::string("taken before 1970").size());
  EXPECT_TRUE(by_hash[old.text()]["carried_ms"].is_number_unsigned());
  EXPECT_TRUE(by_hash[unknown.text()]["taken_ms"].is_null());
  EXPECT_EQ(by_hash[unknown.text()]["from"], other.text());
  // The scan's order is kept.
  const auto scan = lib->carry_scan();
  for (std::size_t i = 0; i < scan.photos.size(); ++i)
    EXPECT_EQ(list["photos"][i]["hash"], scan.photos[i].hash.text()) << i;
}

TEST(CarriedBytes, StopsAtTheLargestValue) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // The sum must stick at the maximum. Twice most / 2 + 1 is 2^64, which would wrap to 0, and the
  // 5 after it would then leave 5. most - 1 plus 1 reaches the maximum without overflowing.
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::uint64_t sum;
  } cases[] = {
      {{}, 0},           {{2'000'000}, 2'000'000}, {{1, 2, 3}, 6},
      {{most, 1}, most}, {{most - 1, 1}, most},    {{most / 2 + 1, most / 2 + 1, 5}, most},
  };
  for (const auto& c : cases) {
    std::vector<CarriedPhoto> photos(c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) photos[i].size = c.sizes[i];
    EXPECT_EQ(carried_bytes(photos), c.sum) << c.sizes.size();
  }
}

}  // namespace
}  // namespace carry_json_test
