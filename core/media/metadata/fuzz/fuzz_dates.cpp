// libFuzzer target: the date parsers and `resolve` over any texts and
// numbers. Whatever comes out must be a valid calendar time, and a capture
// must lie in the window or be marked date_unknown.
//
// Input: fields separated by line feeds, an empty field being absent:
//   0 kind: "E" EXIF, "Q" QuickTime, anything else no dates
//   1-3 DateTimeOriginal date, sub-second, offset
//   4-6 DateTimeDigitized, 7-9 DateTime, the same way
//   10 GPS ms, 11 movie header ms, 12 creation-date text
//   13 supplied taken ms, 14 supplied offset, 15 supplied mtime ms
//   16 now ms, 17 the zone's offset in minutes
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/media/metadata/capture.hpp"
#include "qor/media/metadata/parse.hpp"

namespace {

using namespace qor_media::metadata;

class FuzzZone final : public ZoneRules {
 public:
  explicit FuzzZone(std::int32_t minutes) : minutes_(minutes) {}
  std::string debug() const override { return "FuzzZone"; }
  std::int32_t offset_at_utc(std::int64_t) const override { return minutes_; }
  std::int32_t offset_at_local(std::int64_t naive) const override {
    // Different answers by local time, as rules with switches give.
    return naive % 2 == 0 ? minutes_ : -(minutes_ / 2);
  }

 private:
  std::int32_t minutes_;
};

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

void check_local(const LocalTime& t) {
  const auto again =
      LocalTime::make(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
  if (!again || t.ms() > 999 || again->with_ms(t.ms()) != t) std::abort();
  if (LocalTime::from_naive_ms(t.naive_ms()) != t) std::abort();
}

void parse_all(std::string_view s) {
  if (const auto t = parse_date_time(s)) {
    check_local(*t);
    if (t->year() < 0 || t->year() > 9999 || t->ms() != 0) std::abort();
  }
  if (const auto o = parse_offset(s); o && (*o < -840 || *o > 840)) std::abort();
  if (const auto ms = parse_subsec(s); ms && *ms > 999) std::abort();
  if (const auto a = parse_apple_date(s)) {
    check_local(a->local);
    if (a->offset_min < -840 || a->offset_min > 840) std::abort();
  }
  if (const auto n = num(s); n && *n > 999) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> f;
  std::size_t start = 0;
  while (f.size() < 18) {
    const auto nl = in.find('\n', start);
    f.push_back(
        in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  f.resize(18);
  for (const auto s : f) parse_all(s);

  const auto stamp = [&](std::size_t i) -> std::optional<ExifStamp> {
    if (f[i].empty()) return std::nullopt;
    return ExifStamp{std::string(f[i]), text(f[i + 1]), text(f[i + 2])};
  };
  FileDates dates;
  if (f[0] == "E") {
    dates.facts = FileDates::Exif{number<std::int64_t>(f[10]), stamp(1), stamp(4), stamp(7)};
  } else if (f[0] == "Q") {
    dates.facts = FileDates::QuickTime{number<std::int64_t>(f[11]), text(f[12])};
  }
  const qor_library::incoming::PartCapture supplied{
      number<std::int64_t>(f[13]), number<std::int32_t>(f[14]), number<std::int64_t>(f[15])};
  const std::int64_t now = number<std::int64_t>(f[16]).value_or(1'780'000'000'000);
  const FuzzZone zone(number<std::int32_t>(f[17]).value_or(60));

  const Capture c = resolve(dates, supplied, now, zone);
  check_local(c.local);
  if (c.date_unknown) {
    if (c.offset_min || c.utc_ms != 0 || c.source != source::intake || c.local != LocalTime{})
      std::abort();
  } else {
    if (!c.offset_min || !in_window(c.utc_ms, now)) std::abort();
  }
  const auto [year, month] = c.folders();
  if (year.empty() || month.size() != 2) std::abort();
  return 0;
}
