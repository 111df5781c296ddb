// Any bytes as a Hello map, admitted against a fixed real family on every
// protocol and as every role. Whatever the map holds, only a device the
// record lists is a Member, with its recorded role; a removed device is
// never admitted; a Provisional peer only ever on the record protocol.
//
// The first input byte picks the peer (a member, the removed one, a
// stranger); the rest is the map's CBOR.

#include <cstdint>
#include <cstdlib>

#include "qor/cbor/decode.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/session/admission.hpp"
#include "qor/net/testfamily/test_family.hpp"

namespace {

using namespace qor_net;
using testfamily::TestFamily;

struct Fixed {
  TestFamily f;
  std::vector<qor_record::ids::DeviceId> peers;
  shared::SharedRecord record{[&] {
    f.write(f.home, {TestFamily::removal(TestFamily::id(f.viewer))});
    return f.record_for(TestFamily::id(f.home));
  }()};
  Fixed() {
    for (const auto* k : {&f.home, &f.mirror, &f.viewer, &f.phone})
      peers.push_back(TestFamily::id(*k));
    peers.push_back(testfamily::id_of(testfamily::key(0x71)));
    peers.push_back(testfamily::id_of(f.root));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixed fx;
  if (size < 1) return 0;
  const auto peer = fx.peers[data[0] % fx.peers.size()];
  const auto value = qor_cbor::decode({data + 1, size - 1});
  if (!value || !value->as_map()) return 0;
  const auto hello = msg::Hello::from_map(*value->as_map());
  if (!hello) return 0;

  const auto [listed, role_code, removed] = fx.record.read([&](const session::FamilyRecord& r) {
    return std::make_tuple(r.state().is_member(peer), r.state().role_code(peer).value_or(0),
                           r.state().removal(peer).has_value());
  });
  for (const auto alpn : codes::Alpn::all()) {
    for (const auto own : {qor_record::state::Role::photo_home, qor_record::state::Role::mirror,
                           qor_record::state::Role::viewer, qor_record::state::Role::phone}) {
      const auto r = session::admit_in(fx.record, fx.f.genesis->family(), peer, alpn, *hello, own);
      if (!r) continue;
      if (removed) std::abort();
      if (r->first == session::Admission::Member && (!listed || r->second != role_code))
        std::abort();
      if (r->first == session::Admission::Provisional && (listed || alpn != codes::Alpn::record)) {
        std::abort();
      }
      if (!session::acceptor_allows(own, r->second, alpn)) std::abort();
    }
  }
  return 0;
}
