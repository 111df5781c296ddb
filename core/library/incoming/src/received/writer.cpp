#include <limits>

#include "qor/library/incoming/received_log.hpp"

namespace qor_library::incoming {

Writer Writer::from_parsed(const Parsed& parsed) {
  Writer w;
  w.learned = true;
  if (parsed.version && *parsed.version != kListVersion) {
    w.frozen = true;
    return w;
  }
  w.exists = parsed.good > 0;
  w.needs_newline = w.exists && parsed.lacks_final_newline;
  // Ascending numbers: a pair declared twice keeps its higher number.
  for (const auto& [number, sender] : parsed.senders) {
    w.senders[sender] = number;
    w.next = number == std::numeric_limits<std::uint32_t>::max() ? number : number + 1;
  }
  return w;
}

}  // namespace qor_library::incoming
