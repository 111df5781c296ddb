/*
 * Builds the text of log lines: a UTC timestamp, the level, the target and the message, then
 * name=value fields and a newline. format_line puts the pieces together; append_timestamp turns
 * milliseconds since 1970 into a date through civil_from_days, and quote_text escapes the values
 * of fields marked Quoted. days_from_civil is the reverse of that date conversion. No function
 * here keeps state between calls.
 */
#include "qor/applog/line.hpp"

#include <fmt/format.h>

namespace qor_applog {

// Howard Hinnant's civil calendar algorithms (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so month lengths need no leap test.
  // 1970-01-01 becomes year 1969 with doy 306 and doe 135080 in era 4, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative values, so doe stays
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2), m, d};
}

namespace {

void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Every line of the log starts with one: written digit by digit rather
// than through a format string, which cost more than the rest of a short
// line.
void append_timestamp(std::string& out, std::uint64_t wall_ms) {
  const auto days = static_cast<std::int64_t>(wall_ms / kMsPerDay);
  const auto secs_of_day = static_cast<unsigned>((wall_ms % kMsPerDay) / 1000);
  const CivilDate date = civil_from_days(days);
  // append_two keeps only the last two digits of its argument, so a year past 9999 has to be
  // written out by fmt.
  if (date.year <= 9999) {
    const auto y = static_cast<unsigned>(date.year);
    append_two(out, y / 100);
    append_two(out, y % 100);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", date.year);
  }
  out.push_back('-');
  append_two(out, date.month);
  out.push_back('-');
  append_two(out, date.day);
  out.push_back(' ');
  append_two(out, secs_of_day / 3600);
  out.push_back(':');
  append_two(out, secs_of_day / 60 % 60);
  out.push_back(':');
  append_two(out, secs_of_day % 60);
  out.push_back('Z');
}

}  // namespace

std::string format_timestamp(std::uint64_t wall_ms) {
  std::string out;
  out.reserve(20);
  append_timestamp(out, wall_ms);
  return out;
}

std::string quote_text(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20 and be escaped; the
    // cast lets UTF-8 text through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_line(const Event& event, std::uint64_t wall_ms) {
  const std::string_view level = level_name(event.level);
  // Timestamp 20, level with a space on each side 7, ": " 2, newline 1; the 4 per field covers the
  // space, the equals sign and two quotes. Escapes can exceed this, and the string then grows.
  std::size_t size = 20 + 7 + event.target.size() + 2 + event.message.size() + 1;
  for (const Field& f : event.fields) size += f.name.size() + f.value.size() + 4;
  std::string line;
  line.reserve(size);
  append_timestamp(line, wall_ms);
  line.push_back(' ');
  // The level right-aligned in five places.
  line.append(level.size() < 5 ? 5 - level.size() : 0, ' ');
  line.append(level);
  line.push_back(' ');
  line.append(event.target);
  line.append(": ");
  line.append(event.message);
  for (const Field& f : event.fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    if (f.kind == Field::Kind::Quoted) {
      line += quote_text(f.value);
    } else {
      line += f.value;
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace qor_applog
