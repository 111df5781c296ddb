// libFuzzer target for the received list's reader: any bytes parse, quickly
// and in full, without a crash; every record read is written back to a line
// that reads as the same record; and a line read alone keeps its keys
// through a write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/library/incoming/parse.hpp"
#include "qor/library/incoming/snapshot.hpp"

using namespace qor_library::incoming;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Parsed quick = parse(bytes, false);
  const Parsed full = parse(bytes, true);
  if (quick.good + quick.bad != full.good + full.bad) std::abort();
  if (full.records.size() > full.good) std::abort();

  for (const Record& r : full.records) {
    auto text = json_line(record_line(r));
    if (!text) continue;  // a path that is not UTF-8
    const Parsed again = parse(*text, true);
    if (again.records.size() != 1) std::abort();
    Record want = r;
    want.phone.reset();
    want.person.reset();
    if (!(again.records[0] == want)) std::abort();
  }

  if (auto line = read_line(bytes)) {
    auto text = json_line(*line);
    if (text) {
      auto back = read_line(*text);
      if (!back || !(*back == *line)) std::abort();
    }
  }

  Snapshot s = Snapshot::of(full, "f");
  for (const Record& r : s.records()) {
    if (s.on_path(r.path) == nullptr) std::abort();
    (void)s.with_hash(r.hash);
  }
  return 0;
}
