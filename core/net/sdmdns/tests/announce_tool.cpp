// Announces a fixed family and device on the real network until its input
// ends; the on-the-wire test runs it inside a network namespace.
//   qor_mdns_announce ADDR...   e.g. 198.51.100.1:47801
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "qor/net/addrbook/mdns_record.hpp"
#include "qor/net/sdmdns/advertiser.hpp"

// Exits with 2 for an argument that does not parse, 1 when registration is not reached in time,
// and 0 after an orderly stop.
int main(int argc, char** argv) {
  using namespace qor_net;
  sdmdns::MdnsAdvertiseConfig config;
  config.clock = qor_clock::SystemClock::shared();
  config.family.bytes.fill(0x11);
  config.device.bytes.fill(0x22);
  config.role = qor_record::state::Role::photo_home;
  for (int i = 1; i < argc; ++i) {
    auto addr = addrbook::parse_addr(argv[i]);
    if (!addr) {
      std::fprintf(stderr, "not an address: %s\n", argv[i]);
      return 2;
    }
    if (config.port == 0) config.port = addr->port;
    config.addrs.push_back(*addr);
  }
  auto adv = sdmdns::MdnsAdvertiser::start(config, true);
  // At most 500 sleeps of 10 ms, so about 5 s.
  for (int i = 0; i < 500 && !adv.is_registered(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!adv.is_registered()) {
    std::puts("not registered");
    return 1;
  }
  std::printf("registered %s\n",
              addrbook::mdns_instance_name(config.device, config.clock->wall_ms()).c_str());
  // A piped stdout is block-buffered, and the read below blocks; unflushed, the line would not
  // reach a waiting parent.
  std::fflush(stdout);
  char buf[64];
  // Input is discarded; end of input or a read error ends the loop.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  adv.stop_and_join();
  std::printf("stopped registered=%d\n", adv.is_registered() ? 1 : 0);
  return 0;
}
