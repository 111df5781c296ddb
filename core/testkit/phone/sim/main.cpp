// qor-phone-sim: a family phone for the page's browser tests, run as a
// process. It speaks the phone's half of pairing and backup over QUIC
// from 127.0.0.1, takes one command per line on stdin and tells what
// happened as one JSON object per line on stdout:
//
//   join <link>          dial the Photo home of a pairing link and join
//   differ               say the four digits differ
//   leave                give up the join (the phone "goes away")
//   backup <dir> [ms]    back up every file below <dir>, waiting <ms>
//                        before each file so a page can follow the run
//   backup-to <device> <ip:port> <dir> [ms]
//                        the same to another computer of the family (a
//                        Viewer that carries the photos), dialled at that
//                        address alone
//   quit                 (or the end of stdin)
//
//   {"event":"ready","device_id":"..."}
//   {"event":"code","code":"0421","home_name":"...","family_name":"..."}
//   {"event":"joined","person_name":"..."} / {"event":"join_ended","error":"..."}
//   {"event":"backup_done","stored":100,"refused":0,...}
//
// A backup sends the large preview of each photo the Photo home asks one
// of (previews_asked and previews_sent in backup_done), made from the file
// when FFmpeg here can decode it.
//
// Options: --name, --model, --maker, --owner, --platform android|ios and
// --dial-host (default 127.0.0.1): the host dialled in place of every
// address of the link, so that a test never reaches past loopback.
// --key-file PATH keeps the phone's device key across starts: a new key is
// written there (mode 0600) when the file is missing, else the key is read
// from it, and what the phone learnt when it joined is kept beside it in
// PATH.member, so that a test can kill the phone and start the same phone
// again. --hold-after BYTES: each backup sends no more than that many body
// bytes and then stalls mid-file until it is killed, a named point for a
// cut. --bind-host (default: the dial host) is the address the phone's
// endpoint binds, for a phone in a network of its own. --relay URL (with
// --relay-anchors PEM for a relay's own certificate) keeps a link to that
// relay and lets each backup also go through it, as a phone away from
// home does; joining never does.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "qor/async/async.hpp"
#include "qor/async/runtime.hpp"
#include "qor/async/time.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/pairing/join.hpp"
#include "qor/testkit/phone/backup.hpp"
#include "qor/testkit/phone/phone.hpp"

namespace {

namespace asio = qor_async::asio;
namespace pairing = qor_net::pairing;
namespace ph = qor_testkit::phone;
using nlohmann::json;

struct Options {
  std::string name = "Test phone";
  std::string model = "Pixel 8";
  std::string maker = "Google";
  std::optional<std::string> owner;
  std::uint8_t platform = 0;  // android
  std::string dial_host = "127.0.0.1";
  std::optional<std::filesystem::path> key_file;
  std::optional<std::uint64_t> hold_after;
  std::optional<std::string> bind_host;
  std::optional<qor_quic::RelayUrl> relay;
  std::optional<std::filesystem::path> relay_anchors;
};

std::mutex out_mu;

void tell(const json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << '\n' << std::flush;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::cerr << a << " needs a value\n";
      return std::nullopt;
    }
    ++i;
    if (a == "--name") {
      o.name = v;
    } else if (a == "--model") {
      o.model = v;
    } else if (a == "--maker") {
      o.maker = v;
    } else if (a == "--owner") {
      o.owner = v;
    } else if (a == "--key-file") {
      o.key_file = v;
    } else if (a == "--hold-after") {
      try {
        std::size_t used = 0;
        o.hold_after = std::stoull(v, &used);
        if (used != std::string(v).size()) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        std::cerr << "--hold-after needs a number of bytes\n";
        return std::nullopt;
      }
    } else if (a == "--dial-host" || a == "--bind-host") {
      boost::system::error_code ec;
      (void)asio::ip::make_address_v4(v, ec);
      if (ec) {
        std::cerr << a << " needs an IPv4 address\n";
        return std::nullopt;
      }
      (a == "--dial-host" ? o.dial_host : o.bind_host.emplace()) = v;
    } else if (a == "--relay") {
      auto url = qor_quic::RelayUrl::parse(v);
      if (!url) {
        std::cerr << "--relay: " << url.error() << '\n';
        return std::nullopt;
      }
      o.relay = std::move(*url);
    } else if (a == "--relay-anchors") {
      o.relay_anchors = v;
    } else if (a == "--platform") {
      const std::string p = v;
      if (p != "android" && p != "ios") {
        std::cerr << "--platform is android or ios\n";
        return std::nullopt;
      }
      o.platform = p == "android" ? 0 : 1;
    } else {
      std::cerr << "unknown option " << a << '\n';
      return std::nullopt;
    }
  }
  return o;
}

// What the phone knows once it joined.
struct Membership {
  qor_record::ids::FamilyId family;
  qor_record::ids::DeviceId home;
  std::vector<qor_quic::SocketAddr> home_addrs;
  std::vector<std::string> addr_texts;  // the same, as kept in the file
};

// The key of the file, or a new one written there when there is none.
std::optional<qor_crypto::device::DeviceRootSecret> key_of(
    const std::optional<std::filesystem::path>& path) {
  if (path && std::filesystem::exists(*path)) {
    std::ifstream in(*path, std::ios::binary);
    std::array<std::uint8_t, 32> bytes{};
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    if (in.gcount() != static_cast<std::streamsize>(bytes.size()) || in.get() != EOF) {
      std::cerr << "the key file does not hold a key\n";
      return std::nullopt;
    }
    return qor_crypto::device::DeviceRootSecret::from_bytes(bytes);
  }
  auto secret = qor_crypto::device::DeviceRootSecret::generate();
  if (!secret) {
    std::cerr << "no random bytes\n";
    return std::nullopt;
  }
  if (path) {
    // Made 0600 before the key goes in: the key is never readable by others.
    const std::filesystem::path tmp = path->string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      ::chmod(tmp.c_str(), 0600);
      const auto b = secret->bytes();
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      out.flush();
      if (!out) {
        std::cerr << "the key file could not be written\n";
        return std::nullopt;
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, *path, ec);
    if (ec) {
      std::cerr << "the key file could not be written: " << ec.message() << "\n";
      return std::nullopt;
    }
  }
  return std::move(*secret);
}

std::filesystem::path member_file(const std::filesystem::path& key_file) {
  return key_file.string() + ".member";
}

void keep_member(const std::optional<std::filesystem::path>& key_file, const Membership& m) {
  if (!key_file) return;
  const json j = {{"family", m.family.text()}, {"home", m.home.text()}, {"addrs", m.addr_texts}};
  std::ofstream(member_file(*key_file), std::ios::trunc) << j.dump() << '\n';
}

std::optional<Membership> kept_member(const std::optional<std::filesystem::path>& key_file) {
  if (!key_file) return std::nullopt;
  std::ifstream in(member_file(*key_file));
  if (!in) return std::nullopt;
  const json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto family = qor_record::ids::FamilyId::from_str(j.value("family", ""));
  auto home = qor_record::ids::DeviceId::from_str(j.value("home", ""));
  if (!family || !home || !j.contains("addrs") || !j["addrs"].is_array()) return std::nullopt;
  Membership m{*family, *home, {}, {}};
  for (const auto& t : j["addrs"]) {
    if (!t.is_string()) return std::nullopt;
    auto a = qor_net::addrbook::parse_addr(t.get<std::string>());
    if (!a) return std::nullopt;
    m.home_addrs.push_back(qor_net::endpoint::to_quic(*a));
    m.addr_texts.push_back(t.get<std::string>());
  }
  return m;
}

struct Phone {
  Phone(Options o, qor_crypto::device::SharedDeviceKeys k, qor_quic::Endpoint e)
      : options(std::move(o)), keys(std::move(k)), endpoint(std::move(e)) {}
  Options options;
  qor_crypto::device::SharedDeviceKeys keys;
  qor_quic::Endpoint endpoint;
  std::optional<qor_async::mpsc::Sender<pairing::JoinCommand>> join_commands;
  std::optional<qor_async::JoinHandle<void>> join_task;
  std::optional<qor_async::JoinHandle<void>> backup_task;
  std::optional<Membership> member;
};

// The link's addresses with their host replaced: the ports are the Photo
// home's own.
std::vector<qor_crypto::qr::SocketAddress> on_dial_host(
    const std::vector<qor_crypto::qr::SocketAddress>& given, const std::string& host) {
  const auto ip = asio::ip::make_address_v4(host).to_bytes();
  std::vector<qor_crypto::qr::SocketAddress> out;
  for (const auto& a : given) {
    auto moved = qor_crypto::qr::SocketAddress::v4({ip[0], ip[1], ip[2], ip[3]}, a.port);
    if (std::find(out.begin(), out.end(), moved) == out.end()) out.push_back(moved);
  }
  return out;
}

// The computer a backup goes to.
struct Target {
  qor_record::ids::DeviceId device;
  std::vector<qor_quic::SocketAddr> addrs;
};

// "<device> <ip:port> " taken off the front of `rest`.
std::optional<Target> backup_target(std::string& rest) {
  std::istringstream words(rest);
  std::string device_text, addr_text;
  if (!(words >> device_text >> addr_text)) return std::nullopt;
  auto device = qor_record::ids::DeviceId::from_str(device_text);
  auto addr = qor_net::addrbook::parse_addr(addr_text);
  if (!device || !addr) return std::nullopt;
  std::string left;
  std::getline(words >> std::ws, left);
  rest = std::move(left);
  return Target{*device, {qor_net::endpoint::to_quic(*addr)}};
}

asio::awaitable<void> tell_join_events(qor_async::mpsc::Receiver<pairing::JoinEvent> events) {
  while (auto e = co_await events.recv()) {
    if (const auto* w = std::get_if<pairing::JoinEvent::Waiting>(&e->what)) {
      char code[8];
      std::snprintf(code, sizeof code, "%04u", static_cast<unsigned>(w->code));
      tell({{"event", "code"},
            {"code", code},
            {"home_name", w->home_name},
            {"family_name", w->family_name}});
    } else if (std::holds_alternative<pairing::JoinEvent::Dialling>(e->what)) {
      tell({{"event", "dialling"}});
    }
  }
}

asio::awaitable<void> join(Phone* phone, qor_crypto::qr::PairingLink link) {
  auto [etx, erx] = qor_async::mpsc::channel<pairing::JoinEvent>(pairing::kUnbounded);
  auto [ctx, crx] = qor_async::mpsc::channel<pairing::JoinCommand>(pairing::kUnbounded);
  phone->join_commands.emplace(std::move(ctx));
  const auto ex = co_await asio::this_coro::executor;
  auto teller = qor_async::spawn(ex, tell_join_events(std::move(erx)));

  const auto clock = qor_clock::SystemClock::shared();
  pairing::JoinRequest req;
  req.device_name = phone->options.name;
  req.model = phone->options.model;
  req.maker = phone->options.maker;
  req.owner = phone->options.owner;
  req.kind = 0;
  req.platform = phone->options.platform;
  req.clock_ms = clock->wall_ms();
  req.free_bytes = 64'000'000'000;
  const auto family = qor_record::ids::FamilyId{link.family};
  const auto home = link.device.device_id();
  std::vector<qor_quic::SocketAddr> addrs;
  std::vector<std::string> addr_texts;
  for (const auto& a : link.addresses) {
    const auto sa = qor_net::addrbook::SocketAddr::v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}, a.port);
    addrs.push_back(qor_net::endpoint::to_quic(sa));
    addr_texts.push_back(qor_net::addrbook::addr_text(sa));
  }

  pairing::JoinInputs in{phone->endpoint,
                         clock,
                         std::move(link),
                         phone->keys->device_id(),
                         phone->keys->x25519_public(),
                         std::move(req),
                         {},
                         {},
                         false,
                         std::move(etx),
                         std::move(crx)};
  auto joined = co_await pairing::join_full(std::move(in));
  (void)co_await teller.join();
  if (!joined) {
    tell({{"event", "join_ended"}, {"error", joined.error().message()}});
    co_return;
  }
  phone->member = Membership{family, home, std::move(addrs), std::move(addr_texts)};
  keep_member(phone->options.key_file, *phone->member);
  tell({{"event", "joined"},
        {"person_name", joined->welcome.person_name.value_or("")},
        {"code", joined->code}});
}

asio::awaitable<void> back_up(Phone* phone, Target target, std::filesystem::path folder,
                              std::chrono::milliseconds gap) {
  const auto& m = *phone->member;
  auto conn = co_await phone->endpoint.connect(target.device, target.addrs,
                                               std::string(ph::kBackupAlpn), phone->options.relay);
  if (!conn) {
    tell({{"event", "backup_done"}, {"error", conn.error().message()}});
    co_return;
  }
  ph::Greeting g;
  g.family = m.family;
  g.name = phone->options.name;
  auto control = co_await ph::Control::open(*conn, g, qor_clock::SystemClock::shared());
  if (!control) {
    conn->close(0, "");
    tell({{"event", "backup_done"}, {"error", control.error()}});
    co_return;
  }
  auto files = ph::phone_files(folder);
  tell({{"event", "backup_started"}, {"files", files.size()}});
  ph::BackupOptions options;
  options.file_gap = gap;
  if (gap.count() > 0) options.streams = 1;
  options.hold_after = phone->options.hold_after;
  auto run = co_await ph::back_up(*control, std::move(files), options);
  conn->close(0, "");
  json done = {{"event", "backup_done"},
               {"stored", run.stored.size()},
               {"refused", run.refused.size()},
               {"files_sent", run.files_sent},
               {"body_bytes", run.body_bytes},
               {"previews_asked", run.previews_asked.size()},
               {"previews_sent", run.previews_sent.size()},
               {"summary", run.summary.has_value()}};
  if (!run.accept) done["error"] = run.error ? "refused" : "no answer";
  tell(done);
}

asio::awaitable<int> run(Options options, qor_async::mpsc::Receiver<std::string> lines) {
  const auto ex = co_await asio::this_coro::executor;
  auto secret = key_of(options.key_file);
  if (!secret) co_return 1;
  auto keys = secret->device_keys();
  auto c = qor_net::endpoint::free_builder(*keys, false, {}, qor_clock::SystemClock::shared());
  c.ipv4 = qor_quic::SocketAddr(
      asio::ip::make_address(options.bind_host.value_or(options.dial_host)), 0);
  c.relay_anchors = options.relay_anchors;
  auto bound = qor_quic::Endpoint::bind(ex, std::move(c));
  if (!bound) {
    std::cerr << "the phone's endpoint could not bind: " << bound.error().message() << '\n';
    co_return 1;
  }
  if (options.relay) bound->insert_relay(*options.relay);
  auto phone = std::make_unique<Phone>(std::move(options), keys, std::move(*bound));
  phone->member = kept_member(phone->options.key_file);
  tell({{"event", "ready"}, {"device_id", phone->keys->device_id().text()}});

  while (auto line = co_await lines.recv()) {
    std::string cmd = *line, rest;
    if (const auto sp = line->find(' '); sp != std::string::npos) {
      cmd = line->substr(0, sp);
      rest = line->substr(sp + 1);
    }
    if (cmd == "quit") break;
    if (cmd == "join") {
      if (phone->join_task && !phone->join_task->is_finished()) {
        tell({{"event", "error"}, {"error", "a join is running"}});
        continue;
      }
      auto link = qor_crypto::qr::PairingLink::parse(rest);
      if (!link) {
        tell({{"event", "error"}, {"error", "the link does not parse"}});
        continue;
      }
      link->addresses = on_dial_host(link->addresses, phone->options.dial_host);
      phone->join_task.emplace(qor_async::spawn(ex, join(phone.get(), std::move(*link))));
    } else if (cmd == "differ" || cmd == "leave") {
      if (!phone->join_commands) {
        tell({{"event", "error"}, {"error", "no join is running"}});
        continue;
      }
      (void)phone->join_commands->try_send(cmd == "differ" ? pairing::kNumbersDiffer
                                                           : pairing::kCancel);
    } else if (cmd == "backup" || cmd == "backup-to") {
      if (!phone->member) {
        tell({{"event", "error"}, {"error", "the phone has not joined"}});
        continue;
      }
      Target target{phone->member->home, phone->member->home_addrs};
      if (cmd == "backup-to") {
        auto to = backup_target(rest);
        if (!to) {
          tell({{"event", "error"}, {"error", "backup-to needs a device ID and an ip:port"}});
          continue;
        }
        target = std::move(*to);
      }
      std::string dir = rest;
      std::chrono::milliseconds gap{0};
      if (const auto sp = rest.rfind(' '); sp != std::string::npos) {
        try {
          gap = std::chrono::milliseconds(std::stoul(rest.substr(sp + 1)));
          dir = rest.substr(0, sp);
        } catch (const std::exception&) {
        }
      }
      phone->backup_task.emplace(
          qor_async::spawn(ex, back_up(phone.get(), std::move(target), dir, gap)));
    } else {
      tell({{"event", "error"}, {"error", "unknown command " + cmd}});
    }
  }
  if (phone->join_task) {
    phone->join_task->abort();
    (void)co_await phone->join_task->join();
  }
  if (phone->backup_task) {
    phone->backup_task->abort();
    (void)co_await phone->backup_task->join();
  }
  phone->endpoint.close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return 2;
  qor_async::Runtime rt({.workers = 2});
  auto [tx, rx] = qor_async::mpsc::channel<std::string>(pairing::kUnbounded);
  // stdin is read on a thread of its own: a blocking read never holds a
  // worker of the phone's network.
  std::thread([tx = std::move(tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) (void)tx.try_send(line);
    }
    (void)tx.try_send("quit");
  }).detach();
  auto result = rt.block_on(run(std::move(*options), std::move(rx)));
  rt.shutdown(std::chrono::seconds(5));
  std::cout << std::flush;
  // The reader thread may still wait on stdin.
  std::_Exit(result ? *result : 1);
}
