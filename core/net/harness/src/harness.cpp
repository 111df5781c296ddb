/*
 * Drives one device of a record family from text commands: a line is split into words, run against
 * the record and the node, and answered through a shared Output. At the start an identity file
 * leads to the stored record being opened again; without one, creating a family or joining one
 * makes the record and writes that file for the next start. The record has to be in place before
 * the node starts, because the node is given it. A join, a background sync and the count of stored
 * entries run as coroutines on the runtime and answer later, while the other commands hold the
 * calling thread until they are done. An exception in a command becomes an "error" line, and the
 * next command can follow.
 */
#include "harness.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "cut_port.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/async/task.hpp"
#include "qor/async/watch.hpp"
#include "qor/cbor/value.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/net/pairing/join.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/dir.hpp"
#include "record_port_seam.hpp"

namespace qor_net::harness {

namespace asio = qor_async::asio;
namespace fs = std::filesystem;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;
using qor_record::record::RecordIdentity;
using testfamily::TestFamily;

namespace {

// A live exchange stays open this long without traffic.
constexpr std::chrono::seconds kLiveIdle{600};

// Splits on white space and knows no quoting, so a path with a space in it becomes two words and
// no longer fits the word count that command() asks for. A blank line gives an empty list.
std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// Throws rather than returning an error: inside a command the text reaches the driver as an
// "error" line, so callers use the result unchecked.
DeviceId device_of(const std::string& text) {
  auto d = DeviceId::from_str(text);
  if (!d) throw std::runtime_error("not a device: " + text);
  return *d;
}

// Text that does not begin with a number, or a number past 64 bits, makes stoull throw, which
// command() reports as an error line.
std::uint64_t number(const std::string& text) { return std::stoull(text); }

// The match is exact and in lower case. Any other name gives nullopt, which confirm() refuses
// before it asks the node.
std::optional<qor_record::state::Role> role_named(std::string_view name) {
  using qor_record::state::Role;
  if (name == "mirror") return Role::mirror;
  if (name == "viewer") return Role::viewer;
  if (name == "photo_home") return Role::photo_home;
  return std::nullopt;
}

qor_crypto::device::SharedDeviceKeys keys_from(const std::string& seed_file) {
  std::ifstream in(seed_file);
  std::string text;
  in >> text;
  // The file holds the seed as hex, so 64 digits make the 32 bytes. A missing file leaves `text`
  // empty and ends in the same throw. The size test must stay ahead of the copy, since `seed` has
  // room for exactly 32 bytes.
  auto bytes = qor_record::ids::hex_decode(text);
  if (!bytes || bytes->size() != 32) throw std::runtime_error("the seed file holds no 32 bytes");
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return qor_crypto::device::DeviceRootSecret::from_bytes(seed).device_keys();
}

std::string net_error(const error::NetError& e) {
  return fmt::format("{} {} {}", e.code(), e.wire_code().code(), e.message());
}

// The link of `join`'s words: parsed from the link text when the address
// is "-", else built from the parts with the one address given.
qor_crypto::qr::PairingLink link_from(const std::vector<std::string>& w, std::uint64_t now_ms) {
  // command() lets `join` through only with six words, so w[4] and w[5] exist. With "-" the words
  // for secret, family and home are not looked at.
  if (w[4] == "-") {
    auto parsed = qor_crypto::qr::PairingLink::parse(w[5]);
    if (!parsed) throw std::runtime_error("the link does not parse");
    return std::move(*parsed);
  }
  auto secret = qor_crypto::pairing::PairingSecret::parse_text(w[1]);
  auto family = qor_record::ids::FamilyId::from_str(w[2]);
  const DeviceId home = device_of(w[3]);
  auto addr = addrbook::parse_addr(w[4]);
  // Tested together before any of the parts is dereferenced below. Only IPv4 passes, because the
  // link's address is built from four bytes.
  if (!secret || !family || !addr || !addr->is_v4()) throw std::runtime_error("bad code parts");
  std::array<std::uint8_t, 4> v4{};
  std::copy_n(addr->ip.begin(), 4, v4.begin());
  // The last value lies 600,000 ms, ten minutes, after the given time.
  return qor_crypto::qr::PairingLink{{qor_crypto::qr::SocketAddress::v4(v4, addr->port)},
                                     *family,
                                     qor_crypto::ids::PublicKey::from_device_id(home),
                                     std::move(*secret),
                                     now_ms + 600'000};
}

std::string_view problem_kind(const qor_record::store::LoadProblem::Kind& kind) {
  using P = qor_record::store::LoadProblem;
  // Visiting by type means that a new alternative in the variant reaches the last branch and stops
  // the build there, instead of being printed under a wrong name.
  return std::visit(
      [](const auto& k) -> std::string_view {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::TailCut>) {
          return "tail_cut";
        } else if constexpr (std::is_same_v<K, P::SetAside>) {
          return "set_aside";
        } else if constexpr (std::is_same_v<K, P::MovedAway>) {
          return "moved_away";
        } else if constexpr (std::is_same_v<K, P::KeptUnread>) {
          return "kept_unread";
        } else if constexpr (std::is_same_v<K, P::NewerEntries>) {
          return "newer_entries";
        } else {
          static_assert(std::is_same_v<K, P::TempRemoved>, "a problem kind without a name");
          return "temp_removed";
        }
      },
      kind);
}

}  // namespace

// The mutex is static because standard output is shared by the whole process: coroutines and the
// command thread both write here, and the lock keeps their lines whole. The flush lets a driver
// that reads through a pipe see each answer at once.
void Output::say(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << '\n' << std::flush;
}

// The keys are read through options_.seed because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so options_ has to stay declared
// before keys_.
Harness::Harness(Options options, Output& out)
    : options_(std::move(options)),
      out_(out),
      clock_(qor_clock::SystemClock::shared()),
      keys_(keys_from(options_.seed)) {}

Harness::~Harness() {
  // A held cut ends with its sender, so the node's shutdown need not wait.
  release_.reset();
  // The installed wrapper lives outside this object and holds a reference to out_, so it must not
  // stay behind.
  node::detail::set_record_port_wrap({});
  // Aborted because the join's coroutine works through a raw pointer to this object.
  if (joining_) joining_->abort();
  if (node_) (void)run(node_->shutdown_within(std::chrono::seconds(10)));
}

// Runs a coroutine on the runtime and blocks the calling thread until it ends. The throw is for a
// task that did not finish; an error inside T comes back to the caller untouched. Code that is
// itself a coroutine on the runtime awaits instead, as the body in join() does, so that it does
// not block one of the runtime's threads.
template <class T>
T Harness::run(asio::awaitable<T> a) {
  auto r = rt_.spawn(std::move(a)).wait_blocking();
  if (!r) throw std::runtime_error("the task failed");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Says the device's id in every case. Without an identity file it stops there, with neither record
// nor node, which is the state that `create` and `join` start from.
void Harness::start() {
  out_.say("device " + keys_->device_id().text());
  const fs::path ident = fs::path(options_.dir) / "identity";
  if (!fs::exists(ident)) return;
  std::ifstream in(ident);
  std::string family_text, genesis_text;
  in >> family_text >> genesis_text;
  auto family = qor_record::ids::FamilyId::from_str(family_text);
  auto genesis = qor_record::ids::Hash32::from_str(genesis_text);
  if (!family || !genesis) throw std::runtime_error("the identity file is damaged");
  const RecordIdentity identity{false, *family, *genesis, keys_->device_id()};
  auto opened = qor_record::store::DirStorage::open((fs::path(options_.dir) / "record").string(),
                                                    *family, keys_->device_id(), *clock_);
  if (!opened) throw std::runtime_error("the record folder did not open");
  // Each problem's kind and file, so that a driver can tell a torn tail
  // (what a crash may leave) from anything set aside.
  std::string problems = fmt::format("opened problems={}", opened->loaded.problems.size());
  // Collected before `loaded` is moved into the record below. The line is said only once the
  // record is open, and so comes ahead of the "node" line from open_node().
  for (const auto& p : opened->loaded.problems) {
    problems += fmt::format(" {}:{}", problem_kind(p.kind), p.file);
  }
  auto record = FamilyRecord::open(identity, std::move(opened->storage), std::move(opened->loaded),
                                   clock_->wall_ms());
  out_.say(problems);
  open_node(std::move(record));
}

// Writes the family and genesis as two words, the form start() reads back, replacing an earlier
// file. The stream is tested after the flush, because a failed write may show only when the buffer
// goes out.
void Harness::keep_identity(const RecordIdentity& identity) const {
  std::ofstream out(fs::path(options_.dir) / "identity");
  out << identity.family.text() << ' ' << identity.genesis.text() << '\n';
  out.flush();
  if (!out) throw std::runtime_error("the identity file was not written");
}

// The order matters: the node is started on *record_, so the record is put in place first, and the
// watch is set before the node runs so that the first batch from a peer is counted. node_ is
// filled only after a successful start, so a set node_ means a started node.
void Harness::open_node(FamilyRecord record) {
  record_.emplace(std::move(record));
  watch_stored();
  node::NetConfig c = node::NetConfig::computer(1, options_.name);
  c.ipv4 = options_.ipv4;
  c.port = options_.port;
  c.tries = 0;
  c.ipv6 = false;
  c.transport_clock = qor_clock::SystemClock::shared();
  auto n = run(node::Node::start_with(std::move(c), {}, keys_, *record_, clock_));
  if (!n) throw std::runtime_error("the node did not start: " + n.error().message());
  node_.emplace(std::move(*n));
  // Tells the driver the port that was really bound, which matters when the options leave the
  // choice to the system; 0 is said when there is no bound address.
  const auto bound = node_->bound_addrs();
  out_.say(fmt::format("node {}", bound.empty() ? 0 : bound.front().port()));
}

// "stored N": the entries peers delivered so far, after each stored batch.
void Harness::watch_stored() {
  // Subscribed here and not inside the coroutine, so that a batch stored between this call and the
  // coroutine's first step is not missed.
  auto rx = record_->subscribe();
  // The lambda captures nothing and takes what it needs as parameters. Parameters live in the
  // coroutine's frame, while captures would sit in the lambda object, which is gone once this
  // function returns and the detached task runs on.
  auto body = [](qor_async::broadcast::Receiver<shared::NewEntriesItem> rx,
                 Output& out) -> asio::awaitable<void> {
    std::uint64_t total = 0;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) {
        // A closed channel ends the watch; after any other error it goes on with the next item.
        if (item.error().kind() == qor_async::Error::Kind::closed) co_return;
        continue;
      }
      // Items that name no sender are passed over. A batch of 5 from a peer, 3 entries without a
      // sender and then 2 from a peer give "stored 5" and "stored 7".
      if (!(*item)->from) continue;
      total += (*item)->entries.size();
      out.say(fmt::format("stored {}", total));
    }
  };
  rt_.spawn(body(std::move(rx), out_)).detach();
}

// Returns false for `quit` and true for everything else, failed commands included, so one bad line
// does not end the session. A known command with the wrong number of words falls through to the
// last branch and is answered as unknown.
bool Harness::command(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return true;
  const std::string& c = w[0];
  try {
    if (c == "quit") {
      out_.say("bye");
      return false;
    }
    if (c == "create") {
      create();
    } else if (c == "pair") {
      pair();
    } else if (c == "join" && w.size() == 6) {
      join(w);
    } else if (c == "confirm" && w.size() == 3) {
      confirm(w);
    } else if (c == "write" && w.size() == 2) {
      write(number(w[1]));
    } else if (c == "learn" && w.size() == 3) {
      learn(w);
    } else if ((c == "sync" || c == "live") && w.size() == 2) {
      sync(w[1], c == "live");
    } else if (c == "sync_bg" && w.size() == 2) {
      sync_in_background(w[1]);
    } else if (c == "remove" && w.size() == 2) {
      remove(w[1]);
    } else if (c == "digest") {
      digest();
    } else if (c == "state" && w.size() == 2) {
      state(w[1]);
    } else if (c == "logs") {
      logs();
    } else if (c == "addrs" && w.size() == 2) {
      addrs(w[1]);
    } else if (c == "role" && w.size() == 2) {
      role(w[1]);
    } else if (c == "fault" && (w.size() == 2 || (w.size() == 3 && w[2] == "hold"))) {
      // The word count is tested before w[2] is read, so a bare `fault K` does not reach past the
      // end of the list.
      fault(number(w[1]), w.size() == 3);
    } else if (c == "release") {
      release();
    } else {
      out_.say("error unknown command: " + std::string(line));
    }
  } catch (const std::exception& e) {
    out_.say(std::string("error ") + e.what());
  }
  return true;
}

// A family of a root key of its own, with this device added as its Photo
// home by the root, as the setup of a first computer makes it.
void Harness::create() {
  if (node_) throw std::runtime_error("already a member");
  testfamily::Options o;
  o.wall_ms = clock_->wall_ms();
  o.members = false;
  TestFamily f(o);
  f.write(f.root, {f.device_added(f.root, keys_->signing_key(), testfamily::kPhotoHome)});
  const DeviceId me = keys_->device_id();
  auto opened = qor_record::store::DirStorage::open((fs::path(options_.dir) / "record").string(),
                                                    f.genesis->family(), me, *clock_);
  if (!opened) throw std::runtime_error("the record folder did not open");
  auto record = f.record_for(me, std::move(opened->storage));
  // Written before the node starts: if that start fails, the next start() can still find the
  // family and open the record that was just made.
  keep_identity(f.identity(me));
  open_node(std::move(record));
}

// The code's parts; the link text too where the addresses allow one.
void Harness::pair() {
  if (!node_) throw std::runtime_error("no node");
  auto offer = node_->open_pairing(std::nullopt);
  if (!offer) throw std::runtime_error(offer.error().message());
  auto link = offer->link();
  if (!link) throw std::runtime_error("no link");
  auto text = link->to_link();
  // After the offer's id come the words that `join` takes as SECRET, FAMILY and HOME. The last is
  // its LINK, or "-" when the link has no text form; the joining side then needs an ADDRESS.
  out_.say(fmt::format("code {} {} {} {} {}", offer->id, link->secret.to_text().view(),
                       offer->family.text(), offer->device.text(),
                       text ? std::string(text->view()) : std::string("-")));
}

// join SECRET FAMILY HOME ADDRESS LINK: the link value built from the
// parts and the Photo home's address (loopback: the link text cannot carry
// one), or parsed from LINK when ADDRESS is "-".
void Harness::join(const std::vector<std::string>& w) {
  // A join that failed may be tried again.
  if (joining_ && joining_->is_finished()) joining_.reset();
  // A join that succeeded is finished too and has just been cleared from joining_, so it is node_
  // that refuses a second one.
  if (node_ || joining_) throw std::runtime_error("already a member or joining");
  qor_crypto::qr::PairingLink link = link_from(w, clock_->wall_ms());
  auto c = endpoint::free_builder(*keys_, false, {}, clock_);
  // Port 0 lets the system pick a free port for the join's own endpoint. The port from the options
  // is left for the node, which is started later.
  c.ipv4 = qor_quic::SocketAddr(asio::ip::address_v4(options_.ipv4), 0);
  auto ep = qor_quic::Endpoint::bind(rt_.executor(), c);
  if (!ep) throw std::runtime_error(ep.error().message());

  // One channel carries events from the join to the printing coroutine below, the other carries
  // commands to the join. No command is sent here, yet its sender is handed on to the join's body.
  auto [etx, erx] = qor_async::mpsc::channel<pairing::JoinEvent>(pairing::kUnbounded);
  auto [ctx, crx] = qor_async::mpsc::channel<pairing::JoinCommand>(pairing::kUnbounded);
  pairing::JoinRequest req;
  req.device_name = options_.name;
  req.model = "Harness";
  req.kind = 1;
  req.platform = static_cast<std::uint8_t>(testfamily::kComputerPlatform - 1);
  req.clock_ms = clock_->wall_ms();
  req.free_bytes = 1'000'000'000;
  pairing::JoinInputs in{
      *ep, clock_, std::move(link), keys_->device_id(), keys_->x25519_public(), std::move(req),
      {},  {},     false,           std::move(etx),     std::move(crx)};
  auto events = [](qor_async::mpsc::Receiver<pairing::JoinEvent> rx,
                   Output& out) -> asio::awaitable<void> {
    for (;;) {
      auto e = co_await rx.recv();
      // Ends the printing once the join has dropped its sender and no event is left.
      if (!e) co_return;
      if (const auto* w = std::get_if<pairing::JoinEvent::Waiting>(&e->what)) {
        // The code is padded to four digits, so 42 is said as "waiting 0042".
        out.say(fmt::format("waiting {:04}", w->code));
      }
    }
  };
  rt_.spawn(events(std::move(erx), out_)).detach();
  // As in watch_stored(), everything comes in as a parameter and not as a capture. `keep` holds
  // the command sender in the frame until the coroutine ends, so the command channel does not
  // close while the join is still running.
  auto body = [](Harness* self, qor_record::ids::FamilyId family, pairing::JoinInputs in,
                 qor_quic::Endpoint ep,
                 qor_async::mpsc::Sender<pairing::JoinCommand> keep) -> asio::awaitable<void> {
    auto joining = pairing::join_full(std::move(in));
    auto r = co_await std::move(joining);
    // Closed before the result is looked at, so the join's endpoint ends on success and on failure
    // alike.
    ep.close();
    (void)keep;
    if (!r) {
      self->out_.say("join_failed " + r.error().message());
      co_return;
    }
    const DeviceId me = self->keys_->device_id();
    auto opened = qor_record::store::DirStorage::open(
        (fs::path(self->options_.dir) / "record").string(), family, me, *self->clock_);
    if (!opened) {
      self->out_.say("join_failed the record folder did not open");
      co_return;
    }
    auto record = r->into_record(std::move(opened->storage), me, *self->clock_);
    if (!record) {
      self->out_.say("join_failed " + record.error());
      co_return;
    }
    self->keep_identity(record->identity());
    self->record_.emplace(std::move(*record));
    self->watch_stored();
    // The same settings as in open_node(), to be changed in both places. The start is awaited here
    // instead of going through run(), since this code is already on the runtime.
    node::NetConfig c = node::NetConfig::computer(1, self->options_.name);
    c.ipv4 = self->options_.ipv4;
    c.port = self->options_.port;
    c.tries = 0;
    c.ipv6 = false;
    c.transport_clock = qor_clock::SystemClock::shared();
    auto starting =
        node::Node::start_with(std::move(c), {}, self->keys_, *self->record_, self->clock_);
    auto n = co_await std::move(starting);
    if (!n) {
      self->out_.say("join_failed the node did not start: " + n.error().message());
      co_return;
    }
    {
      // The node is running by now, so its address book is touched only under the lock. The block
      // ends the lock and drops `ctx` before `n` is moved into node_.
      auto ctx = n->ctx();
      std::lock_guard lock(ctx->addresses_mu);
      for (const auto& a : r->addrs) ctx->addresses.learn(r->home, a, 2, self->clock_->wall_ms());
    }
    self->node_.emplace(std::move(*n));
    const auto bound = self->node_->bound_addrs();
    // Said after node_ is set, so a driver that waits for "joined" finds the node ready for its
    // next command.
    self->out_.say(
        fmt::format("joined {} node {}", r->home.text(), bound.empty() ? 0 : bound.front().port()));
  };
  // Copied out first: `in` is moved in the call below, and the order in which a call's arguments
  // are evaluated is not fixed.
  const auto family = in.link.family;
  joining_.emplace(rt_.spawn(body(this, family, std::move(in), *ep, std::move(ctx))));
  out_.say("joining");
}

// Waits (bounded) for the device to reach the user's decision first: the
// joining side may show the code a moment before this side's state says so.
void Harness::confirm(const std::vector<std::string>& w) {
  if (!node_) throw std::runtime_error("no node");
  const auto role = role_named(w[2]);
  if (!role) throw std::runtime_error("no such role: " + w[2]);
  pairing::PairDecision d;
  d.role = role;
  // Asks again every 50 ms for up to 60 seconds and holds the command thread meanwhile. Any
  // refusal is retried, so one that never clears is reported only at the end, with its last
  // message. A word that is no number throws at once instead.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto ok = node_->confirm_pairing(number(w[1]), d);
    if (ok) {
      out_.say("confirmed " + ok->device.text());
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("confirm: " + ok.error().message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// n entries of type 30, numbered after those this device wrote before.
void Harness::write(std::uint64_t n) {
  if (!record_) throw std::runtime_error("no record");
  const DeviceId me = keys_->device_id();
  // The last seq of this device's own log, or 0 when the summary does not list it yet.
  std::uint64_t first = record_->read([&](const FamilyRecord& r) {
    for (const auto& s : r.summary()) {
      if (s.log == me) return s.seq;
    }
    return std::uint64_t{0};
  });
  // Puts the device's first byte above the low 32 bits, so devices that differ in that byte number
  // their items in separate ranges. First byte 2 and last seq 5 give 2 * 4294967296 + 5 =
  // 8589934597. The value is widened before the shift, as a 32-bit int cannot be shifted by 32.
  first += std::uint64_t{me.bytes[0]} << 32;
  std::uint64_t done = 0;
  while (done < n) {
    // Appends at most 1000 items at a time: 2500 go as 1000, 1000 and 500, starting at first,
    // first + 1000 and first + 2000. For 0 nothing is appended and "wrote 0" is said. A refusal
    // throws, so the batches before it get no "wrote" line.
    const std::uint64_t k = std::min<std::uint64_t>(1000, n - done);
    auto items = TestFamily::bulk_items(k, first + done);
    auto wrote = record_->append(keys_->signing_key(), std::move(items), *clock_);
    if (!wrote) throw std::runtime_error("write refused: " + wrote.error().message());
    done += k;
  }
  out_.say(fmt::format("wrote {}", done));
}

void Harness::learn(const std::vector<std::string>& w) {
  if (!node_) throw std::runtime_error("no node");
  auto addr = addrbook::parse_addr(w[2]);
  if (!addr) throw std::runtime_error("not an address: " + w[2]);
  auto ctx = node_->ctx();
  // The book is shared with the running node. device_of() may still throw on the next line, and
  // the guard then lets go of the lock.
  std::lock_guard lock(ctx->addresses_mu);
  ctx->addresses.learn(device_of(w[1]), *addr, 2, clock_->wall_ms());
  out_.say("learned");
}

// Blocks until the exchange is over, so the answer to `live` comes when the live exchange ends. A
// failed exchange is said as "sync_failed" with its codes, apart from the "error" line of a
// command that could not be run.
void Harness::sync(const std::string& peer, bool live) {
  if (!node_) throw std::runtime_error("no node");
  const auto idle = live ? std::chrono::nanoseconds(kLiveIdle) : std::chrono::nanoseconds(0);
  auto r = run(node_->sync_record_with(device_of(peer), idle));
  if (!r) {
    out_.say("sync_failed " + net_error(r.error()));
    return;
  }
  out_.say(fmt::format("{} stored={} sent={} equal={}", live ? "live" : "synced",
                       r->received.stored, r->entries_sent, r->already_equal));
}

// As `sync` without waiting: "bg_synced …" or "bg_sync_failed …" comes
// later, while other commands are answered (a driver kills the peer meanwhile).
void Harness::sync_in_background(const std::string& peer) {
  if (!node_) throw std::runtime_error("no node");
  // The node is taken by value, so the detached task works on its own Node object and does not
  // refer to node_.
  auto body = [](node::Node n, DeviceId peer, Output& out) -> asio::awaitable<void> {
    auto syncing = n.sync_record_with(peer, std::chrono::nanoseconds(0));
    auto r = co_await std::move(syncing);
    if (!r) {
      out.say("bg_sync_failed " + net_error(r.error()));
      co_return;
    }
    out.say(fmt::format("bg_synced stored={} sent={}", r->received.stored, r->entries_sent));
  };
  // device_of() runs before the task is spawned, so a bad id gives an "error" line and no
  // "sync_started".
  rt_.spawn(body(*node_, device_of(peer), out_)).detach();
  out_.say("sync_started");
}

// Needs the record but no node: the removal is signed with this device's key and appended as a
// single entry to its own record.
void Harness::remove(const std::string& device) {
  if (!record_) throw std::runtime_error("no record");
  auto wrote =
      record_->append(keys_->signing_key(), {TestFamily::removal(device_of(device))}, *clock_);
  if (!wrote) throw std::runtime_error("removal refused: " + wrote.error().message());
  out_.say("removed");
}

// Taken over the summary of the logs, so two devices with the same summary say the same digest,
// and a driver can compare them without reading entries.
void Harness::digest() {
  if (!record_) throw std::runtime_error("no record");
  const auto d = record_->read(
      [](const FamilyRecord& r) { return msg::summary_digest(recordsync::summary_logs(r)); });
  out_.say("digest " + qor_record::ids::hex(d));
}

// The folded state as one canonical CBOR map: key -> [value, entry hash].
void Harness::state(const std::string& path) {
  if (!record_) throw std::runtime_error("no record");
  // Bytes and count come out of one read, so both describe the same state even if entries arrive
  // meanwhile. The file is written after the read has ended.
  auto [bytes, count] = record_->read([](const FamilyRecord& r) {
    qor_cbor::Map m;
    for (const auto& [key, slot] : r.state().entries()) {
      m.insert(qor_cbor::Value(key), qor_cbor::Value::array({slot.value, slot.entry.to_value()}));
    }
    return std::pair{qor_cbor::Value(std::move(m)).encode(), r.state().size()};
  });
  // Binary mode keeps the bytes as encoded; text mode would change newline bytes on Windows.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Flushed before the test so that a late write error is seen. The "state" line therefore tells
  // the driver that the stream has handed over its bytes.
  out.flush();
  if (!out) throw std::runtime_error("the state file was not written");
  out_.say(fmt::format("state {}", count));
}

// Every log's last seq, and what the record holds of each: a log held
// whole from seq 1 has as many entries as its last seq.
void Harness::logs() {
  if (!record_) throw std::runtime_error("no record");
  auto text = record_->read([](const FamilyRecord& r) {
    std::string t = "logs";
    for (const auto& s : r.summary()) {
      // The summary may list a log for which there is no chain. One with last seq 12 is then
      // printed as the log's id followed by ":12:0".
      const auto it = r.chains().find(s.log);
      t += fmt::format(" {}:{}:{}", s.log.text(), s.seq,
                       it == r.chains().end() ? 0 : it->second.size());
    }
    return t;
  });
  out_.say(text);
}

// The address book's entries for the device, in list order: where each
// came from (its source code) and whether a dial or an incoming connection
// over it worked, so a driver can tell which address was dialled.
void Harness::addrs(const std::string& device) {
  if (!node_) throw std::runtime_error("no node");
  const DeviceId d = device_of(device);
  auto ctx = node_->ctx();
  std::string text = "addrs";
  // Held to the end of the function, because `entries` points into the book. A device the book
  // does not know gives a null pointer and the bare line "addrs".
  std::lock_guard lock(ctx->addresses_mu);
  if (const auto* entries = ctx->addresses.entries(d)) {
    for (const auto& e : *entries) {
      text += fmt::format(" {}/{}/{}", addrbook::addr_text(e.addr), e.source, e.worked() ? 1 : 0);
    }
  }
  out_.say(text);
}

void Harness::role(const std::string& device) {
  if (!record_) throw std::runtime_error("no record");
  const DeviceId d = device_of(device);
  // Removal is asked first, so a removed device is said as "removed" whatever role the state may
  // still give. Otherwise the answer is the role's number, or "none". The return type is spelled
  // out because the branches yield different types.
  auto text = record_->read([&](const FamilyRecord& r) -> std::string {
    if (r.state().removal(d)) return "removed";
    auto role = r.state().role(d);
    return role ? fmt::format("{}", static_cast<int>(*role)) : "none";
  });
  out_.say("role " + text);
}

// The answering side of every record conversation accepted from now on
// closes the connection after its k-th Entries message (see CutPort); with
// "hold" it waits there for `release` first. 0 ends the fault.
void Harness::fault(std::uint64_t k, bool hold) {
  // Dropping the old sender ends the wait of a cut still held by an earlier fault, which then
  // closes its connection without a release.
  release_.reset();
  if (k == 0) {
    node::detail::set_record_port_wrap({});
    out_.say("fault 0");
    return;
  }
  std::optional<qor_async::watch::Receiver<bool>> release;
  // The value starts as false, so a cut waits until release() sends true. Without "hold" no
  // channel is made and the cut comes at once.
  if (hold) {
    auto [tx, rx] = qor_async::watch::channel<bool>(false);
    release_.emplace(std::move(tx));
    release.emplace(std::move(rx));
  }
  node::detail::set_record_port_wrap(
      [k, release, &out = out_](std::unique_ptr<recordsync::MessagePort> port) {
        // Each wrapped port gets its own CutPort and so its own count towards k, but the copied
        // receivers share one channel, so a single `release` frees every cut held under this
        // fault.
        return std::make_unique<CutPort>(std::move(port), k, release,
                                         [&out](std::string_view line) { out.say(line); });
      });
  out_.say(fmt::format("fault {}{}", k, hold ? " held" : ""));
}

void Harness::release() {
  // There is a sender only after `fault K hold`; a later `fault` without "hold", or `fault 0`,
  // takes it away again.
  if (!release_) throw std::runtime_error("no held cut");
  // Said first: the cut's own line may follow at once from another thread.
  out_.say("released");
  // The value stays true, so later conversations under the same fault are cut without waiting,
  // until a new `fault K hold` makes a fresh channel.
  release_->send(true);
}

}  // namespace qor_net::harness
