// Any datagram anyone on the network sends to port 5353, through the same
// receive path the responder's thread uses, with a record published so that
// queries find something to answer; then whatever the library queued is
// written out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor_mdns_shim* shim = [] {
    qor_mdns_shim* s = qor_mdns_shim_new();
    const unsigned char txt[] = "\x09txtvers=1\x04pv=1";
    const std::uint32_t ip = 0x0100000a;  // 10.0.0.1
    qor_mdns_shim_publish(s, "_qorhome._udp.local.", "qor-abcdefgh._qorhome._udp.local.",
                          "qor-abcdefgh.local.", 47801, txt, sizeof txt - 1, &ip, 1);
    return s;
  }();
  const std::uint16_t port = size > 0 && (data[0] & 1) ? 5353 : 40000;
  qor_mdns_shim_in(shim, data, size, 0x0200000a, port);
  static std::vector<unsigned char> out(65536);
  std::uint32_t to;
  std::uint16_t to_port;
  for (int i = 0; i < 64 && qor_mdns_shim_out(shim, out.data(), out.size(), &to, &to_port) != 0;
       ++i) {
  }
  return 0;
}
