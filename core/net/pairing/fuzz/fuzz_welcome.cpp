// A welcome from a peer: its CBOR map through the decoder, the joining
// device's checks against a fixed family's QR code, and the first record on
// memory storage. A welcome that passes the checks must give a record that
// lists this device as a member, or the one refusal text; anything else is
// a failure.
//
// The fixed family is TestFamily's on its default manual clock, whose Photo
// home welcomes the computer of seed 0x21 as a Viewer; the seeds were
// written from that welcome and its variants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "qor/cbor/decode.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/memory.hpp"

namespace {

using namespace qor_net::pairing;
using qor_net::testfamily::TestFamily;

struct Home {
  TestFamily f;
  qor_net::shared::SharedRecord record{f.record_for(TestFamily::id(f.home))};
  qor_crypto::device::SharedDeviceKeys joiner = qor_net::testfamily::device_keys(0x21);
};

Home& home() {
  static Home h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = qor_cbor::decode(std::span(data, size));
  if (!value || value->as_map() == nullptr) return 0;
  auto welcome = qor_net::msg::PairWelcome::from_map(*value->as_map());
  if (!welcome) return 0;

  Home& h = home();
  const auto me = h.joiner->device_id();
  const auto family = h.f.genesis->family();
  auto checked = check_welcome(*welcome, me, h.joiner->x25519_public(), family);
  if (!checked) {
    if (checked.error().kind() != JoinError::Kind::welcome_refused) std::abort();
    return 0;
  }
  Joined joined;
  joined.welcome = *welcome;
  joined.home = TestFamily::id(h.f.home);
  auto record =
      joined.into_record(std::make_unique<qor_record::store::MemoryStorage>(), me, *h.f.clock);
  if (record) {
    if (!record->state().is_member(me) || record->identity().family != family) std::abort();
  } else if (record.error() != "the entries do not make this device a member") {
    std::abort();
  }
  return 0;
}
