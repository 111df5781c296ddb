// The local-network probe with its real sender, for the namespace test:
// prints how many probes were sent, the permission for the addresses given
// as arguments and the interface that carries the first private one.
#include <cstdio>
#include <string>
#include <vector>

#include "qor/net/check/firewall.hpp"
#include "qor/net/check/local_network.hpp"

int main(int argc, char** argv) {
  namespace ln = qor_net::check::local_network;
  std::vector<std::string> addresses(argv + 1, argv + argc);
  int sent = 0;
  std::error_code failure;
  const auto permission = ln::permission(addresses, [&] {
    ++sent;
    failure = ln::send_probe();
    return failure;
  });
  const auto interface = qor_net::check::firewall::interface_of(addresses);
  std::printf("sent %d\nerror %d\npermission %s\ninterface %s\n", sent, failure.value(),
              permission.c_str(), interface ? interface->c_str() : "-");
  return 0;
}
