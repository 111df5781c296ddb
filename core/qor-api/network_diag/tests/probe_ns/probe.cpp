// The local-network probe with its real sender, for the namespace test:
// prints how many probes were sent and the permission for the addresses
// given as arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "qor/api/network_diag/local_network.hpp"

int main(int argc, char** argv) {
  namespace ln = qor_api::network_diag::local_network;
  std::vector<std::string> addresses(argv + 1, argv + argc);
  int sent = 0;
  std::error_code failure;
  const auto permission = ln::permission(addresses, [&] {
    ++sent;
    failure = ln::send_probe();
    return failure;
  });
  std::printf("sent %d\nerror %d\npermission %s\n", sent, failure.value(), permission.c_str());
  return 0;
}
