/*
 * Settles on one moment, offset and local time for a file from several sources of differing worth.
 * resolve tries the dates found in the file first, then the supplied taken time, the supplied
 * modification time and the clock, and stops at the first usable one. EXIF stamps go through
 * Ctx::exif, which may take a better offset or moment from GPS; plain UTC moments go through
 * Ctx::capture_at. Moments read from the file or supplied have to pass ctx.valid, so a senseless
 * date makes way for the next source.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "qor/media/metadata/capture.hpp"
#include "qor/media/metadata/parse.hpp"

namespace qor_media::metadata {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kQuarterHourMs = 900'000;
constexpr std::int64_t kMaxZoneGapMs = 50'400'000;  // 14 hours

// diff / 15 min, to the nearest whole number, halves away from zero.
std::int64_t quarter_hours(std::int64_t diff) {
  // Division truncates toward zero, so r carries the sign of diff and q may be 0 for a negative
  // diff; the rounding direction therefore comes from diff. -450,000 gives q 0 and r -450,000,
  // which rounds to -1.
  const std::int64_t q = diff / kQuarterHourMs;
  const std::int64_t r = diff % kQuarterHourMs;
  if (2 * std::abs(r) >= kQuarterHourMs) return diff < 0 ? q - 1 : q + 1;
  return q;
}

Capture unknown_date() {
  Capture c;
  c.date_unknown = true;
  c.source = source::intake;
  return c;
}

// A stamp that cannot be parsed or lands outside the window does not end the search; the next one
// is tried with the same GPS time.
std::optional<Capture> resolve_exif(const Ctx& ctx, const FileDates::Exif& e) {
  if (e.taken) {
    if (auto c = ctx.exif(*e.taken, e.gps_ms,
                          {source::original_own_offset, source::original_gps_offset,
                           source::original_zone_offset})) {
      return *c;
    }
  }
  constexpr StampSources other{source::digitized_or_modified, source::digitized_or_modified,
                               source::digitized_or_modified};
  if (e.digitized) {
    if (auto c = ctx.exif(*e.digitized, e.gps_ms, other)) return *c;
  }
  if (e.modified) {
    if (auto c = ctx.exif(*e.modified, e.gps_ms, other)) return *c;
  }
  return std::nullopt;
}

}  // namespace

bool clock_is_plausible(std::int64_t now_ms) {
  return now_ms >= clock_plausible_from_ms && now_ms < clock_plausible_until_ms;
}

std::int64_t window_end_ms(std::int64_t now_ms) {
  // An implausible clock cannot bound the future, so the fixed limit stands in for it.
  return clock_is_plausible(now_ms) ? now_ms + future_allowance_ms : clock_plausible_until_ms;
}

bool in_window(std::int64_t t_ms, std::int64_t now_ms) {
  return t_ms >= window_start_ms && t_ms <= window_end_ms(now_ms);
}

std::pair<std::string, std::string> Capture::folders() const {
  // Month "00" cannot collide with a real month's folder.
  if (date_unknown) return {"unknown-date", "00"};
  return {fmt::format("{:04}", local.year()), fmt::format("{:02}", local.month())};
}

Capture Ctx::capture_at(std::int64_t utc_ms, std::uint8_t source) const {
  Capture c;
  // A supplied offset wins over the zone's rules, here and in Ctx::exif.
  const std::int32_t offset =
      supplied_.offset_min ? *supplied_.offset_min : zone_.offset_at_utc(utc_ms);
  c.offset_min = offset;
  c.utc_ms = utc_ms;
  c.local = LocalTime::from_naive_ms(utc_ms + offset * kMinuteMs);
  c.source = source;
  return c;
}

std::optional<Capture> Ctx::exif(const ExifStamp& stamp, std::optional<std::int64_t> gps_ms,
                                 StampSources codes) const {
  const auto date = parse_date_time(stamp.date);
  if (!date) return std::nullopt;
  // Unreadable sub-seconds count as 0 and do not cost the whole stamp.
  const std::uint16_t ms = stamp.subsec ? parse_subsec(*stamp.subsec).value_or(0) : 0;
  const LocalTime local = date->with_ms(ms);
  const std::int64_t v = local.naive_ms();
  // A GPS time outside the window is no better than none.
  const std::optional<std::int64_t> gps = gps_ms && valid(*gps_ms) ? gps_ms : std::nullopt;

  const auto made = [&](std::int32_t offset, std::int64_t utc, std::uint8_t source) {
    Capture c;
    c.offset_min = offset;
    c.utc_ms = utc;
    c.local = local;
    c.source = source;
    return c;
  };

  std::optional<Capture> result;
  const std::optional<std::int32_t> own = stamp.offset ? parse_offset(*stamp.offset) : std::nullopt;
  if (own) {
    // An own offset that puts the moment outside the window leaves result empty. The GPS branch is
    // then skipped and the zone is tried next.
    const std::int64_t utc = v - *own * kMinuteMs;
    if (valid(utc)) result = made(*own, utc, codes.own_offset);
  } else if (gps) {
    // Camera 10:00:20 against GPS 08:00:00 differs by 7,220,000 ms, which rounds to 8 quarter
    // hours, an offset of 120 minutes. The moment becomes the GPS time while local keeps the
    // camera's reading, so the two may differ by those 20 seconds.
    const std::int64_t q = quarter_hours(v - *gps);
    if (std::abs(q * kQuarterHourMs) <= kMaxZoneGapMs) {
      result = made(static_cast<std::int32_t>(q * 15), *gps, codes.gps_offset);
    }
  }
  if (!result) {
    const std::int32_t offset =
        supplied_.offset_min ? *supplied_.offset_min : zone_.offset_at_local(v);
    const std::int64_t utc = v - offset * kMinuteMs;
    if (!valid(utc)) return std::nullopt;
    result = made(offset, utc, codes.zone_offset);
  }

  // A camera clock more than a day away from its own GPS time was set
  // wrong; the satellites' time is the moment, shown in the best zone known.
  if (gps && std::abs(result->utc_ms - *gps) > ms_per_day) {
    // The zone is asked by UTC because the camera's local reading is the value just found wrong.
    // The source code set earlier stays; gps_corrected alone marks the change.
    const std::int32_t offset = supplied_.offset_min ? *supplied_.offset_min
                                : own                ? *own
                                                     : zone_.offset_at_utc(*gps);
    result->offset_min = offset;
    result->utc_ms = *gps;
    result->local = LocalTime::from_naive_ms(*gps + offset * kMinuteMs);
    result->gps_corrected = true;
  }
  return result;
}

Capture resolve(const FileDates& dates, const qor_library::incoming::PartCapture& supplied,
                std::int64_t now_ms, const ZoneRules& zone) {
  const Ctx ctx(supplied, zone, now_ms);
  std::optional<Capture> found;
  if (const auto* e = std::get_if<FileDates::Exif>(&dates.facts)) {
    found = resolve_exif(ctx, *e);
  } else if (const auto* q = std::get_if<FileDates::QuickTime>(&dates.facts)) {
    if (q->creation_text) {
      if (const auto apple = parse_apple_date(*q->creation_text)) {
        // The text carries its own offset, so neither the supplied offset nor the zone is
        // consulted.
        const std::int64_t utc = apple->local.naive_ms() - apple->offset_min * kMinuteMs;
        if (ctx.valid(utc)) {
          Capture c;
          c.offset_min = apple->offset_min;
          c.utc_ms = utc;
          c.local = apple->local;
          c.source = source::movie_creation_text;
          found = c;
        }
      }
    }
    if (!found && q->created_ms && ctx.valid(*q->created_ms)) {
      const std::int64_t created = *q->created_ms;
      const auto& taken = supplied.taken_ms;
      // Some cameras write local time into the UTC header: a difference of
      // whole quarter hours from the supplied taken time is a zone, and the
      // taken time is the moment.
      bool header_is_local = false;
      if (taken && ctx.valid(*taken)) {
        // A gap of 7,200,000 ms leaves remainder 0 and marks the header as local time; 7,260,000
        // leaves 60,000 and the header stands as UTC. Gaps under a quarter hour also keep the
        // header.
        const std::int64_t d = std::abs(created - *taken);
        header_is_local = d >= kQuarterHourMs && d <= kMaxZoneGapMs && d % kQuarterHourMs <= 999;
      }
      found = header_is_local ? ctx.capture_at(*taken, source::supplied_taken)
                              : ctx.capture_at(created, source::movie_header);
    }
  }
  if (found) return *found;

  if (supplied.taken_ms && ctx.valid(*supplied.taken_ms)) {
    return ctx.capture_at(*supplied.taken_ms, source::supplied_taken);
  }
  if (supplied.file_mtime_ms && ctx.valid(*supplied.file_mtime_ms)) {
    return ctx.capture_at(*supplied.file_mtime_ms, source::supplied_mtime);
  }
  if (clock_is_plausible(now_ms)) return ctx.capture_at(now_ms, source::intake);
  // Shares its source code with the clock case above; date_unknown tells them apart.
  return unknown_date();
}

}  // namespace qor_media::metadata
