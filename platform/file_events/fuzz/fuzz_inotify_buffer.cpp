// Arbitrary bytes as one read of inotify records, fed in two reads split
// at every boundary the input picks, over a small tree of watches.
#include <cstddef>
#include <cstdint>
#include <span>

#include "translator.hpp"

namespace {

using namespace qor_file_events;
using namespace qor_file_events::detail;

struct Sink final : Actions {
  void event(Event e) override { n += e.paths.size(); }
  void error(Error e) override { n += e.message().size(); }
  void walk_new(const std::string& p) override { n += p.size(); }
  void rewalk(const std::string& p) override { n += p.size(); }
  void unwatch(const std::vector<int>& wds) override { n += wds.size(); }
  void resync() override { ++n; }
  std::size_t n = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WatchTable table;
  table.put(1, "/lib", true);
  table.put(2, "/lib/a", true);
  table.put(3, "/lib/a/b", true);
  table.put(4, "/flat", false);
  table.add_root("/lib", true);
  Translator tr(table, std::chrono::milliseconds(100));
  Sink sink;
  auto bytes = std::as_bytes(std::span(data, size));
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  auto t0 = qor_clock::MonoTime::from_parts(1000, 0);
  tr.feed(bytes.first(cut), t0, sink);
  tr.feed(bytes.subspan(cut), t0.saturating_add(std::chrono::milliseconds(50)), sink);
  tr.expire(t0.saturating_add(std::chrono::seconds(1)), sink);
  return 0;
}
