#pragma once
// Time-zone rules: the offset from UTC in force at a moment, or at a
// wall-clock time. The open library holds one shared set for its whole life;
// tests hand in fixed rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qor_media::metadata {

class ZoneRules {
 public:
  virtual ~ZoneRules() = default;
  // Names the rules in debug output.
  virtual std::string debug() const = 0;
  // Minutes east of UTC in force at `utc_ms`.
  virtual std::int32_t offset_at_utc(std::int64_t utc_ms) const = 0;
  // Minutes east of UTC in force at a wall-clock time given as naive ms
  // (see LocalTime::naive_ms). In a daylight-saving gap or overlap the
  // rules pick one.
  virtual std::int32_t offset_at_local(std::int64_t naive_ms) const = 0;
};

using SharedZone = std::shared_ptr<const ZoneRules>;

// The computer's own zone, as the C library knows it (TZ, else
// /etc/localtime). An offset the system cannot give reads as 0.
class SystemZone final : public ZoneRules {
 public:
  std::string debug() const override { return "SystemZone"; }
  std::int32_t offset_at_utc(std::int64_t utc_ms) const override;
  std::int32_t offset_at_local(std::int64_t naive_ms) const override;
};

namespace zone_platform {

// localtime_r's offset at that moment, or nothing.
std::optional<std::int32_t> offset_at_utc(std::int64_t utc_ms);

// The offset mktime finds for that wall-clock time with daylight saving left
// to the system, or nothing.
std::optional<std::int32_t> offset_at_local(std::int64_t naive_ms);

}  // namespace zone_platform
}  // namespace qor_media::metadata
