/*
 * Runs an mDNS responder on one background thread around libmdnsd. Callers change the published
 * record through the shim under a process-wide lock, then wake the thread. The thread feeds
 * received datagrams to the library, collects what it wants sent, sends that outside the lock, and
 * then finishes the answers that callers wait on. One record can be held at a time, and after a
 * shutdown every further register, unregister or shutdown is turned away.
 */
#include "qor/mdns/daemon.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "qor/clock/wait.hpp"
#include "shim.h"
#include "socket.hpp"

namespace qor_mdns {

std::string_view MdnsError::code() const {
  switch (kind_) {
    case Kind::socket: return "socket";
    case Kind::bad_record: return "bad_record";
    case Kind::refused: return "refused";
    case Kind::shut_down: return "shut_down";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new kind lacks a case.
  return "refused";
}

namespace {

// libmdnsd keeps parse and write state in statics: every call into it, from
// any responder in the process, holds this lock.
std::mutex& library_lock() {
  static std::mutex mu;
  return mu;
}

// Shared by the waiting caller and the responder's thread through a shared_ptr, so either side may
// let go first.
struct Answer {
  explicit Answer(qor_clock::SharedClock clock) : wait(std::move(clock)) {}
  qor_clock::ClockWait wait;
  bool done = false;

  void finish() {
    {
      // Set under the waiter's own mutex, so the change cannot fall between a waiter's check of
      // `done` and its going to sleep.
      std::lock_guard lock(wait.mutex());
      done = true;
    }
    wait.notify_all();
  }
};

class PendingAnswer final : public Pending {
 public:
  explicit PendingAnswer(std::shared_ptr<Answer> a) : a_(std::move(a)) {}
  bool wait_until(qor_clock::MonoTime deadline) override {
    std::unique_lock lock(a_->wait.mutex());
    return a_->wait.wait_until(lock, deadline, [&] { return a_->done; });
  }

 private:
  std::shared_ptr<Answer> a_;
};

// A DNS label is 1 to 63 bytes. Dots and backslashes are refused because the name is later joined
// to the service type as dotted text, and a NUL would cut it short as a C string.
bool valid_label(std::string_view s) {
  return !s.empty() && s.size() <= 63 && s.find_first_of(".\\") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Encodes each pair as one length byte and then key=value. "txtvers" and "1" give 7 + 1 + 1 = 9,
// so the byte 9 and "txtvers=1". The length must fit one byte, hence the limit of 255, and an '='
// in the key would move the split between key and value.
std::expected<std::string, MdnsError> txt_rdata(
    const std::vector<std::pair<std::string, std::string>>& txt) {
  std::string out;
  for (const auto& [key, value] : txt) {
    if (key.empty() || key.find('=') != std::string::npos || key.size() + 1 + value.size() > 255) {
      return std::unexpected(MdnsError(MdnsError::Kind::bad_record,
                                       fmt::format("TXT property \"{}\" cannot be sent", key)));
    }
    out += static_cast<char>(key.size() + 1 + value.size());
    out += key;
    out += '=';
    out += value;
  }
  if (out.empty()) out.push_back('\0');  // an empty TXT record is one empty string
  return out;
}

class Responder final : public Daemon {
 public:
  Responder(qor_clock::SharedClock clock, Socket sock, qor_mdns_shim* shim)
      : clock_(std::move(clock)), sock_(std::move(sock)), shim_(shim), own_(interface_ipv4()) {
    // Started in the body, when every other member is initialised, because run() uses them at
    // once.
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "qor-mdns-io");
      run();
    });
  }

  ~Responder() override {
    // The flag is set before the wake, so the woken thread sees it. The join comes before the lock
    // is taken, since run() needs that lock to finish its pass, and the shim is freed only when no
    // thread can use it.
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(library_lock());
    qor_mdns_shim_free(shim_);
  }

  std::expected<ServiceRecord, MdnsError> make_record(
      std::string_view service_type, std::string_view instance, std::string_view host,
      std::uint16_t port, std::vector<std::pair<std::string, std::string>> txt) override {
    if (!valid_label(instance)) {
      return std::unexpected(
          MdnsError(MdnsError::Kind::bad_record,
                    fmt::format("instance name \"{}\" is not one DNS label", instance)));
    }
    // The final dot is part of the check: "_x._udp.local" without it is refused.
    if (!service_type.ends_with(".local.") || !host.ends_with(".local.")) {
      return std::unexpected(MdnsError(MdnsError::Kind::bad_record,
                                       "service type and host must be in the domain local."));
    }
    // Encoded here only as a check; the bytes are dropped and register_record encodes the pairs
    // again.
    if (auto raw = txt_rdata(txt); !raw) return std::unexpected(raw.error());
    return ServiceRecord{std::string(service_type),
                         std::string(instance),
                         std::string(host),
                         port,
                         std::move(txt),
                         true};
  }

  std::expected<std::string, MdnsError> register_record(ServiceRecord record) override {
    auto raw = txt_rdata(record.txt);
    if (!raw) return std::unexpected(raw.error());
    std::vector<std::uint32_t> ips;
    if (record.automatic_addresses) ips = interface_ipv4();
    // "qor-abcdefgh" and "_qorhome._udp.local." give "qor-abcdefgh._qorhome._udp.local.".
    // unregister needs exactly this string, as the shim compares it byte for byte.
    const std::string full = record.instance + "." + record.service_type;
    {
      std::lock_guard lock(library_lock());
      if (shut_)
        return std::unexpected(
            MdnsError(MdnsError::Kind::shut_down, "the responder was shut down"));
      if (held_)
        return std::unexpected(
            MdnsError(MdnsError::Kind::refused, "a record is already published"));
      if (qor_mdns_shim_publish(shim_, record.service_type.c_str(), full.c_str(),
                                record.host.c_str(), record.port,
                                reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                                ips.data(), ips.size()) != 0) {
        // A publish that fails halfway leaves its instance name and some records in the shim;
        // without this the next publish would be refused.
        qor_mdns_shim_withdraw(shim_, full.c_str());
        return std::unexpected(
            MdnsError(MdnsError::Kind::refused, "the responder could not publish the record"));
      }
      held_ = true;
    }
    // The thread may be asleep for up to a second; this lets it start on the new record at once.
    wake();
    return full;
  }

  std::expected<std::unique_ptr<Pending>, MdnsError> unregister(
      std::string_view full_name) override {
    auto answer = std::make_shared<Answer>(clock_);
    {
      std::lock_guard lock(library_lock());
      if (shut_)
        return std::unexpected(
            MdnsError(MdnsError::Kind::shut_down, "the responder was shut down"));
      if (qor_mdns_shim_withdraw(shim_, std::string(full_name).c_str()) != 0) {
        return std::unexpected(
            MdnsError(MdnsError::Kind::refused,
                      fmt::format("no record named \"{}\" is published", full_name)));
      }
      held_ = false;
      // Queued under the same lock as the withdrawal, so a pass of run() that picks this answer up
      // also finds the withdrawn record's packets.
      waiting_.push_back(answer);
    }
    wake();
    return std::make_unique<PendingAnswer>(answer);
  }

  std::expected<std::unique_ptr<Pending>, MdnsError> shutdown() override {
    auto answer = std::make_shared<Answer>(clock_);
    {
      std::lock_guard lock(library_lock());
      if (shut_)
        return std::unexpected(
            MdnsError(MdnsError::Kind::shut_down, "the responder was shut down"));
      // Withdraws a record still held, so no unregister is needed first.
      qor_mdns_shim_shutdown(shim_);
      shut_ = true;
      held_ = false;
      waiting_.push_back(answer);
    }
    wake();
    return std::make_unique<PendingAnswer>(answer);
  }

 private:
  void wake() { sock_.wake(); }

  // The responder's own thread: reads queries, sends what the library has
  // queued, and answers waiters once their packets are out.
  void run() {
    std::vector<unsigned char> buf(65536);
    while (!stop_.load()) {
      long sleep_ms;
      {
        std::lock_guard lock(library_lock());
        // The lock is let go before the wait, so callers can get in while the thread sleeps. A
        // wake that falls between the two is not lost: the event counter stays readable until it
        // is read.
        sleep_ms = qor_mdns_shim_sleep_ms(shim_);
      }
      // The upper bound of 1000 ms also keeps the value within an int and has the stop flag looked
      // at about once a second.
      sock_.wait(static_cast<int>(std::clamp(sleep_ms, 0L, 1000L)));
      // Empties the socket before anything is sent. The lock is taken anew for each datagram, so a
      // burst does not shut callers out for its whole length.
      while (auto got = sock_.receive(buf)) {
        // Our own packets come back over the multicast loop; the library
        // would take its own probes for a rival's and give the name up.
        if (got->port == 5353 && std::find(own_.begin(), own_.end(), got->ip) != own_.end())
          continue;
        std::lock_guard lock(library_lock());
        qor_mdns_shim_in(shim_, buf.data(), got->size, got->ip, got->port);
      }
      std::vector<std::shared_ptr<Answer>> answered;
      bool last;
      std::vector<std::pair<std::vector<unsigned char>, std::pair<std::uint32_t, std::uint16_t>>>
          out;
      {
        std::lock_guard lock(library_lock());
        // Taken in the same locked section as the packets and the shutdown flag, so the three
        // belong together. An answer queued after this waits for the next pass.
        answered.swap(waiting_);
        last = shut_;
        for (;;) {
          std::uint32_t ip = 0;
          std::uint16_t port = 0;
          const long n = qor_mdns_shim_out(shim_, buf.data(), buf.size(), &ip, &port);
          if (n == 0) break;
          if (n < 0) continue;
          // Copied because `buf` is used again for the next packet and the sending happens after
          // the lock is released.
          out.emplace_back(std::vector<unsigned char>(buf.begin(), buf.begin() + n),
                           std::pair{ip, port});
        }
      }
      for (const auto& [bytes, to] : out) sock_.send(bytes, to.first, to.second);
      // After the sends, so a true from wait_until means the packets of that pass were already
      // handed to the socket.
      for (auto& a : answered) a->finish();
      // The shutdown's packets went out in this pass, so the thread ends here without waiting for
      // the destructor.
      if (last) break;
    }
  }

  qor_clock::SharedClock clock_;
  Socket sock_;
  qor_mdns_shim* shim_;
  std::vector<std::uint32_t> own_;
  std::atomic<bool> stop_{false};
  // Guarded by library_lock().
  bool held_ = false;
  bool shut_ = false;
  std::vector<std::shared_ptr<Answer>> waiting_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Daemon>, MdnsError> open_daemon(qor_clock::SharedClock clock,
                                                              DaemonOptions options) {
  auto sock = Socket::open(options.port);
  if (!sock) return std::unexpected(MdnsError(MdnsError::Kind::socket, sock.error()));
  qor_mdns_shim* shim;
  {
    std::lock_guard lock(library_lock());
    shim = qor_mdns_shim_new();
  }
  // Returning here closes the socket through its destructor.
  if (!shim)
    return std::unexpected(MdnsError(MdnsError::Kind::socket, "the mDNS library could not start"));
  try {
    // If the constructor throws, ~Responder does not run, so the shim has to be freed by the
    // handler below.
    return std::make_unique<Responder>(std::move(clock), std::move(*sock), shim);
  } catch (const std::system_error& e) {
    // The thread could not start; the responder never owned the library.
    std::lock_guard lock(library_lock());
    qor_mdns_shim_free(shim);
    return std::unexpected(MdnsError(MdnsError::Kind::socket, e.what()));
  }
}

}  // namespace qor_mdns
