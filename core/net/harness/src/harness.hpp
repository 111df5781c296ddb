#pragma once
// One family node of the multi-node harness, driven by line commands: its
// record folder, its device keys and its `Node`, and every command's one
// line of answer. Lines that come later (a join's steps, entries stored
// from peers) are written by the node's own tasks through the same output.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/async/runtime.hpp"
#include "qor/async/watch.hpp"
#include "qor/crypto/device.hpp"
#include "qor/net/node/node.hpp"

namespace qor_net::harness {

struct Options {
  std::string dir;   // the node's folder: record/ and the identity file
  std::string seed;  // a file of 64 hex digits, the device's root secret
  std::array<std::uint8_t, 4> ipv4{127, 0, 0, 1};
  std::uint16_t port = 0;
  std::string name = "node";
};

// Lines to stdout, one writer at a time.
class Output {
 public:
  void say(std::string_view line);
};

class Harness {
 public:
  Harness(Options options, Output& out);
  ~Harness();

  // Opens the record folder when it holds a family, and starts the node.
  void start();
  // One command; false once it was `quit`.
  bool command(std::string_view line);

 private:
  void create();
  void pair();
  void join(const std::vector<std::string>& args);
  void confirm(const std::vector<std::string>& args);
  void write(std::uint64_t n);
  void learn(const std::vector<std::string>& args);
  void sync(const std::string& peer, bool live);
  void sync_in_background(const std::string& peer);
  void remove(const std::string& device);
  void digest();
  void state(const std::string& path);
  void logs();
  void addrs(const std::string& device);
  void role(const std::string& device);
  void fault(std::uint64_t k, bool hold);
  void release();

  void open_node(qor_record::record::FamilyRecord record);
  void keep_identity(const qor_record::record::RecordIdentity& identity) const;
  void watch_stored();
  template <class T>
  T run(qor_async::asio::awaitable<T> a);

  Options options_;
  Output& out_;
  qor_async::Runtime rt_{{.workers = 2}};
  qor_clock::SharedClock clock_;
  qor_crypto::device::SharedDeviceKeys keys_;
  std::optional<qor_net::node::Node> node_;
  std::optional<qor_net::shared::SharedRecord> record_;
  std::optional<qor_async::JoinHandle<void>> joining_;
  // The held cut's go-ahead.
  std::optional<qor_async::watch::Sender<bool>> release_;
};

}  // namespace qor_net::harness
