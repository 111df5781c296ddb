// The computer's zone against zdump(8) at and around daylight-saving
// switches, where a wall-clock time is missing (spring) or twice (autumn).
#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qor/media/metadata/local_time.hpp"
#include "qor/media/metadata/zone.hpp"

namespace qor_media::metadata {
namespace system_zone_test {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kHour = 3600 * kSecond;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// One zdump line: a UTC second, the wall-clock time then (as naive ms) and
// the offset in minutes.
struct Line {
  std::int64_t utc_ms;
  std::int64_t local_ms;
  std::int32_t offset_min;
};

// "Sun Mar 31 00:59:59 2024" as naive ms.
std::optional<std::int64_t> read_time(std::istringstream& in) {
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string weekday, month, clock;
  int day = 0, year = 0;
  if (!(in >> weekday >> month >> day >> clock >> year)) return std::nullopt;
  unsigned m = 0;
  while (m < 12 && month != kMonths[m]) ++m;
  unsigned hh = 0, mm = 0, ss = 0;
  if (m == 12 || std::sscanf(clock.c_str(), "%u:%u:%u", &hh, &mm, &ss) != 3) return std::nullopt;
  const auto t = LocalTime::make(year, m + 1, static_cast<unsigned>(day), hh, mm, ss);
  if (!t) return std::nullopt;
  return t->naive_ms();
}

std::vector<Line> zdump(const std::string& zone) {
  std::vector<Line> lines;
  FILE* p = ::popen(("/usr/bin/zdump -v -c 2020,2031 " + zone).c_str(), "r");
  if (p == nullptr) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::istringstream in(buf);
    std::string name, word;
    in >> name;
    const auto utc = read_time(in);
    if (!utc || !(in >> word) || word != "UT" || !(in >> word) || word != "=") continue;
    const auto local = read_time(in);
    std::string abbrev, isdst, gmtoff;
    if (!local || !(in >> abbrev >> isdst >> gmtoff) || !gmtoff.starts_with("gmtoff=")) continue;
    lines.push_back({*utc, *local, static_cast<std::int32_t>(std::stol(gmtoff.substr(7)) / 60)});
  }
  ::pclose(p);
  return lines;
}

class SystemZoneVsZdump : public ::testing::TestWithParam<const char*> {};

TEST_P(SystemZoneVsZdump, AtAndAroundEachSwitch) {
  if (!std::filesystem::exists("/usr/bin/zdump")) GTEST_SKIP() << "zdump not installed";
  const std::string zone = GetParam();
  const auto lines = zdump(zone);
  // Two switches a year, each shown as the last second before it and the
  // first after it.
  ASSERT_EQ(lines.size(), 2u * 2u * 11u) << zone;
  const ScopedTz tz(zone.c_str());
  const SystemZone sys;
  EXPECT_EQ(sys.debug(), "SystemZone");
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    const Line& before = lines[i];
    const Line& after = lines[i + 1];
    ASSERT_EQ(after.utc_ms - before.utc_ms, kSecond);
    const std::int32_t a = before.offset_min;
    const std::int32_t b = after.offset_min;
    SCOPED_TRACE(zone + " switch at " + std::to_string(after.utc_ms) + " from " +
                 std::to_string(a) + " to " + std::to_string(b));
    // By moment: each side of the switch, to the millisecond.
    EXPECT_EQ(sys.offset_at_utc(before.utc_ms), a);
    EXPECT_EQ(sys.offset_at_utc(before.utc_ms + 999), a);
    EXPECT_EQ(sys.offset_at_utc(after.utc_ms), b);
    EXPECT_EQ(sys.offset_at_utc(before.utc_ms - kHour), a);
    EXPECT_EQ(sys.offset_at_utc(after.utc_ms + kHour), b);
    // By wall-clock time: clear of the switch each side has one answer.
    EXPECT_EQ(sys.offset_at_local(before.local_ms - 2 * kHour), a);
    EXPECT_EQ(sys.offset_at_local(after.local_ms + 2 * kHour), b);
    const auto either = [&](std::int64_t local) {
      const std::int32_t got = sys.offset_at_local(local);
      EXPECT_TRUE(got == a || got == b) << "local " << local << " gave " << got;
    };
    if (b > a) {
      // Spring: the wall clock jumps; its last time before and first after
      // the jump exist once, the times between not at all.
      EXPECT_EQ(sys.offset_at_local(before.local_ms), a);
      EXPECT_EQ(sys.offset_at_local(after.local_ms), b);
      either(before.local_ms + kSecond);
      either((before.local_ms + after.local_ms) / 2);
      either(after.local_ms - kSecond);
    } else {
      // Autumn: the wall clock goes back and one hour of it happens twice.
      EXPECT_EQ(sys.offset_at_local(after.local_ms - kSecond), a);
      EXPECT_EQ(sys.offset_at_local(before.local_ms + kSecond), b);
      either(after.local_ms);
      either((before.local_ms + after.local_ms) / 2);
      either(before.local_ms);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, SystemZoneVsZdump,
                         ::testing::Values("Europe/Berlin", "America/New_York"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

TEST(SystemZone, TheSecondBefore1970IsNoFailure) {
  {
    const ScopedTz tz("UTC");
    EXPECT_EQ(zone_platform::offset_at_local(-kSecond), 0);
    EXPECT_EQ(zone_platform::offset_at_utc(-kSecond), 0);
  }
  {
    // 00:59:59 on the first day of 1970 in Berlin is the second before it
    // in UTC.
    const ScopedTz tz("Europe/Berlin");
    EXPECT_EQ(zone_platform::offset_at_local(59 * 60 * kSecond + 59 * kSecond), 60);
    EXPECT_EQ(SystemZone().offset_at_local(-kHour), 60);
    EXPECT_EQ(SystemZone().offset_at_utc(-1), 60);
  }
}

}  // namespace
}  // namespace system_zone_test
}  // namespace qor_media::metadata
