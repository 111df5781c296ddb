// libFuzzer target: the head and name tests over any bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qor/media/metadata/head.hpp"
#include "qor/media/metadata/listed.hpp"

using namespace qor_media::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  // Callers pass at most a head's worth; longer inputs must be safe too.
  for (const auto head : {all, all.first(std::min(size, head_size))}) {
    const auto kind = sniff(head);
    const auto verdict = judge_head(head);
    if (kind && verdict != HeadJudgement::Media) std::abort();
    if (static_cast<int>(verdict) > 2) std::abort();
  }
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)has_listed_ending(name);
  (void)name_is_allowed(name);
  if (const auto raw = raw_format(name); raw && *raw != name) std::abort();
  return 0;
}
