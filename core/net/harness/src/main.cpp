// qor-node-harness: one family node per process for the multi-node tests.
//   qor-node-harness --dir DIR --seed FILE [--addr A.B.C.D] [--port N] [--name TEXT]
// Reads one command a line on stdin and answers each with one line on
// stdout (see harness.cpp); log lines go to stderr. Ends at "quit" or at the
// end of its input.

#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "harness.hpp"
#include "qor/applog/event.hpp"

namespace {

// Log lines on stderr, where the driver keeps them per node.
class StderrSink final : public qor_applog::Sink {
 public:
  bool enabled(qor_applog::Level level, std::string_view) const override {
    return level <= qor_applog::Level::Info;
  }
  void write(const qor_applog::Event& e) const override {
    std::string line =
        fmt::format("{} {} {}", qor_applog::level_name(e.level), e.target, e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
    std::cerr << line << '\n' << std::flush;
  }
};

}  // namespace

int main(int argc, char** argv) {
  qor_net::harness::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") {
      o.dir = v;
    } else if (k == "--seed") {
      o.seed = v;
    } else if (k == "--addr") {
      o.ipv4 = boost::asio::ip::make_address_v4(v).to_bytes();
    } else if (k == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoul(v));
    } else if (k == "--name") {
      o.name = v;
    } else {
      std::cerr << "unknown option " << k << '\n';
      return 2;
    }
  }
  if (o.dir.empty() || o.seed.empty()) {
    std::cerr << "usage: qor-node-harness --dir DIR --seed FILE [--addr A] [--port N]\n";
    return 2;
  }
  // A driver that dies takes its nodes with it, even one killed before its
  // teardown ran.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qor_applog::install_default_sink(std::make_shared<StderrSink>());
  qor_net::harness::Output out;
  try {
    qor_net::harness::Harness h(o, out);
    h.start();
    out.say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!h.command(line)) break;
    }
  } catch (const std::exception& e) {
    out.say(std::string("fatal ") + e.what());
    return 1;
  }
  return 0;
}
