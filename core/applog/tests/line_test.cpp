/*
 * Pins the text of a log line, the calendar arithmetic behind its timestamp and the filter that
 * decides by level and target whether an event is written. The tests call plain functions with
 * fixed times, so they need no clock or folder.
 */
#include <gtest/gtest.h>

#include "qor/applog/line.hpp"
#include "qor/applog/start.hpp"

using namespace qor_applog;

namespace {
// 2025-03-05 14:07:09Z
constexpr std::uint64_t kMarch5 = 1741183629000;
}  // namespace

TEST(LogLine, ExactFormat) {
  const Field fields[] = {text("step", "rename"), num("count", 3), display("build", "abc"),
                          text("quote", "say \"hi\"\\\n")};
  const Event ev{Level::Info, "qor_index::fsx", "the step is done", fields};
  // The 999 ms are dropped, not rounded up. Level names are padded on the left to five characters,
  // and quotes, backslashes and line feeds inside a text field are escaped, so the event stays on
  // one line.
  EXPECT_EQ(format_line(ev, kMarch5 + 999),
            "2025-03-05 14:07:09Z  INFO qor_index::fsx: the step is done step=\"rename\" count=3 "
            "build=abc "
            "quote=\"say \\\"hi\\\"\\\\\\n\"\n");
  const Event warn_ev{Level::Warn, "qor_x", "m", {}};
  EXPECT_EQ(format_line(warn_ev, kMarch5), "2025-03-05 14:07:09Z  WARN qor_x: m\n");
  const Event err_ev{Level::Error, "qor_x", "m", {}};
  EXPECT_EQ(format_line(err_ev, kMarch5), "2025-03-05 14:07:09Z ERROR qor_x: m\n");
}

TEST(LogLine, TimestampsAndCalendar) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(format_timestamp(951782400000), "2000-02-29 00:00:00Z");
  EXPECT_EQ(format_timestamp(253402300799000), "9999-12-31 23:59:59Z");
  // There and back for days before 1970, around the end of February 1970 (day 59 is March 1) and
  // up to 9999-12-31, day 2932896.
  for (std::int64_t d : {-1000, 0, 1, 59, 10956, 20000, 2932896}) {
    const auto c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(LogLine, TargetFilter) {
  struct Case {
    Level level;
    std::string_view target;
    bool written;
  };
  // Prefixes match without a word boundary, so `qor_test_events` is refused along with
  // `qor_test_event`, even at Error.
  const Case cases[] = {
      {Level::Info, "qor_index::fsx", true},   {Level::Warn, "qor_applog", true},
      {Level::Error, "qor_x", true},           {Level::Debug, "qor_index", false},
      {Level::Error, "qor_test_event", false}, {Level::Info, "qor_test_events::x", false},
      {Level::Error, "hyper::client", false},  {Level::Info, "qorx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(target_enabled(c.level, c.target), c.written) << c.target;
}
