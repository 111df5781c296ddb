// Any bytes as a removal a peer brings to this device (the Viewer of a
// fixed family). Whatever they hold, the record stores something only for
// a valid removal of this very device signed by the root or a Photo home,
// and the sink says "removed" exactly when the record holds the removal.
//
// The first byte, when it is 0xff, makes the input a device_removed Error
// map (the rest its CBOR) for `look`; otherwise the bytes go to take_entry.

#include <cstdint>
#include <cstdlib>

#include "qor/cbor/decode.hpp"
#include "qor/net/session/removal.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/entry.hpp"

namespace {

using namespace qor_net;
using testfamily::TestFamily;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TestFamily f;
  const auto viewer = TestFamily::id(f.viewer);
  shared::SharedRecord record{f.record_for(viewer)};
  const session::RemovalSink sink(record, viewer, f.clock);
  const auto peer = TestFamily::id(f.home);
  const auto before = record.read([](const auto& r) { return r.summary(); });

  if (size > 0 && data[0] == 0xff) {
    const auto value = qor_cbor::decode({data + 1, size - 1});
    if (value && value->as_map()) sink.look(peer, *value->as_map());
  } else {
    const bool removed = sink.take_entry(peer, {data, size});
    const bool holds =
        record.read([&](const auto& r) { return r.state().removal(viewer).has_value(); });
    if (removed != holds) std::abort();
  }

  const auto after = record.read([](const auto& r) { return r.summary(); });
  if (after == before) return 0;
  // Something was stored: it must be a removal of the viewer by the root or
  // a Photo home, with a good signature.
  const auto e = qor_record::entry::Entry::decode(data[0] == 0xff ? std::span<const std::uint8_t>{}
                                                                  : std::span{data, size});
  if (!record.read([&](const auto& r) { return r.state().removal(viewer).has_value(); }))
    std::abort();
  if (e) {
    if (e->type() != qor_record::body::code::kDeviceRemoved || !e->signature_valid()) std::abort();
    if (e->author() != TestFamily::id(f.home) && e->author() != TestFamily::id(f.root))
      std::abort();
  }
  return 0;
}
