// Random families through the real rules: devices join, are removed and
// change roles, albums are edited, and some authors fork with a losing
// line longer than the winner that carries membership entries. Several
// records are fed every entry in random batches (slices of any line, with
// repeats and gaps), one of them restarts from its folder on the way, and
// at the end each has been sent every line whole. All must end the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "../support/signed_entries.hpp"
#include "../support/temp_dir.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_record::record {
namespace {

using entry::Entry;
using testing::TestSigner;
using Line = std::vector<Entry>;

constexpr std::uint64_t kStart = testing::kWall;
constexpr std::uint64_t kNow = kStart + 100'000'000;

struct Family {
  TestSigner root{0x40};
  std::vector<TestSigner> devices;  // devices[0] is the Photo home
  qor_clock::ManualClock clock;
  Entry genesis;
  RecordIdentity identity;
  // Every line of every author, each from seq 1: a forked author has two.
  std::vector<std::pair<ids::DeviceId, Line>> lines;
  std::uint64_t wall = kStart;

  explicit Family(std::mt19937& rng) : genesis(make()) {
    identity = {false, genesis.family(), genesis.hash(), TestSigner(0x7f).id()};
    const std::size_t n = 3 + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) devices.emplace_back(static_cast<std::uint8_t>(0x50 + i));
    build(rng);
  }

  Entry make() {
    auto g = make_genesis(root, "The Testers", clock);
    if (!g) throw std::runtime_error(g.error().message());
    return *g;
  }

  Entry sign(const TestSigner& s, const Line& line, const body::Item& item) {
    entry::UnsignedEntry u;
    u.body = item.second;
    u.type = item.first;
    u.family = identity.family;
    u.author = s.id();
    u.seq = line.size() + 1;
    if (!line.empty()) u.prev = line.back().hash();
    u.hlc = {wall += 3, 0};
    auto e = u.sign(s);
    if (!e) throw std::runtime_error(e.error().message());
    return *e;
  }

  body::Item added(const TestSigner& by, const TestSigner& device, std::uint64_t role) const {
    std::array<std::uint8_t, 32> box{};
    box.fill(device.id().bytes[0]);
    cert::MemberCert c;
    c.family = identity.family;
    c.subject = device.id();
    c.box = box;
    c.role = role;
    c.platform = 5;
    c.issued = {kStart, 0};
    c.perms = body::member_permissions();
    body::DeviceAdded b;
    b.device = device.id();
    b.xkey = box;
    b.role = role;
    b.name = "device " + std::to_string(device.id().bytes[0]);
    b.permissions = c.perms;
    b.platform = 5;
    b.cert = *c.sign(by);
    return b.item();
  }

  body::Item album(std::mt19937& rng) const {
    body::AlbumEdit a;
    a.kind = rng() % 2 ? body::AlbumEditKind::make : body::AlbumEditKind::add_photos;
    a.album = "alb:" + std::to_string(rng() % 3);
    if (a.kind == body::AlbumEditKind::make) a.name = "Album " + std::to_string(rng() % 100);
    ids::Hash32 p;
    p.bytes.fill(static_cast<std::uint8_t>(rng()));
    a.photos = {p};
    a.range = {1, 2};
    a.by = 1;
    return a.item();
  }

  // A membership change by `by` about one of the other devices, or an
  // album edit.
  body::Item any(const TestSigner& by, std::mt19937& rng) {
    const TestSigner& other = devices[1 + rng() % (devices.size() - 1)];
    switch (rng() % 4) {
      case 0: return added(by, other, 2 + rng() % 2);
      case 1: return body::DeviceRemoved{other.id(), body::reason::kSoldOrReplaced, 0}.item();
      case 2: return body::RoleChanged{other.id(), 2 + rng() % 2, std::nullopt}.item();
      default: return album(rng);
    }
  }

  void build(std::mt19937& rng) {
    const TestSigner& home = devices[0];
    Line root_line{genesis};
    root_line.push_back(sign(root, root_line, added(root, home, 1)));
    lines.emplace_back(root.id(), root_line);

    Line home_line;
    for (std::size_t i = 1; i < devices.size(); ++i)
      home_line.push_back(sign(home, home_line, added(home, devices[i], 2)));
    for (int i = 0; i < 2; ++i) home_line.push_back(sign(home, home_line, any(home, rng)));
    fork(home, home_line, rng);

    for (std::size_t i = 1; i < devices.size(); ++i) {
      Line l;
      const int count = 2 + static_cast<int>(rng() % 4);
      for (int k = 0; k < count; ++k)
        l.push_back(sign(devices[i], l, rng() % 3 ? album(rng) : any(devices[i], rng)));
      if (rng() % 2) {
        fork(devices[i], l, rng);
      } else {
        lines.emplace_back(devices[i].id(), l);
      }
    }
  }

  // Two lines after `common`: the loser (by hash) is made the longer one
  // and carries membership entries.
  void fork(const TestSigner& s, const Line& common, std::mt19937& rng) {
    Line a = common;
    Line b = common;
    a.push_back(sign(s, a, album(rng)));
    b.push_back(sign(s, b, added(s, devices[1 + rng() % (devices.size() - 1)], 3)));
    Line& loser = a.back().hash() < b.back().hash() ? b : a;
    Line& winner = a.back().hash() < b.back().hash() ? a : b;
    const int longer = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < longer; ++k) loser.push_back(sign(s, loser, any(s, rng)));
    if (rng() % 2) winner.push_back(sign(s, winner, album(rng)));
    lines.emplace_back(s.id(), winner);
    lines.emplace_back(s.id(), loser);
  }
};

using Batch = std::vector<std::vector<std::uint8_t>>;

Batch slice(const Line& line, std::size_t from, std::size_t to) {
  Batch out;
  for (std::size_t i = from; i < to; ++i)
    out.emplace_back(line[i].bytes().begin(), line[i].bytes().end());
  return out;
}

// What a record must agree on with every other.
struct Outcome {
  std::map<ids::DeviceId, std::vector<ids::Hash32>> chains;
  std::map<ids::DeviceId, std::set<ids::Hash32>> singles;
  // Lost branches and set-aside entries together: which of the two keeps
  // an entry off the chain depends on whether its predecessor had arrived.
  std::map<ids::DeviceId, std::set<ids::Hash32>> off_chain;
  state::State state;
  std::vector<fold::NotApplied> not_applied;

  explicit Outcome(const FamilyRecord& r) : state(r.state()), not_applied(r.fold().not_applied()) {
    for (const auto& [a, c] : r.chains()) {
      for (const Entry& e : c) chains[a].push_back(e.hash());
    }
    for (const auto& [a, m] : r.single_map()) {
      for (const auto& [key, e] : m) singles[a].insert(e.hash());
    }
    for (const LostBranch& b : r.lost_branches()) {
      for (const Entry& e : b.entries) off_chain[b.author].insert(e.hash());
    }
    for (const auto& [a, hs] : r.set_aside_hashes()) off_chain[a].insert(hs.begin(), hs.end());
  }
};

class ReceiveProperty : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ReceiveProperty, RecordsFedTheSameEntriesEndTheSame) {
  std::mt19937 rng(GetParam());
  Family fam(rng);
  testing::TempDir dir;
  qor_clock::ManualClock clock;
  clock.set_wall_ms(kNow);

  auto open_at = [&](const std::filesystem::path& folder) {
    auto o = store::DirStorage::open(folder.string(), fam.identity.family, fam.identity.me, clock);
    if (!o) throw std::runtime_error(std::string(o.error().message()));
    return FamilyRecord::open(fam.identity, std::move(o->storage), std::move(o->loaded), kNow);
  };

  constexpr int kRecords = 3;
  std::vector<std::filesystem::path> folders;
  std::vector<std::optional<FamilyRecord>> records;
  for (int i = 0; i < kRecords; ++i) {
    folders.push_back(dir.path() / ("r" + std::to_string(i)));
    std::filesystem::create_directories(folders.back());
    records.emplace_back(open_at(folders.back()));
    // Every record starts from the genesis, as a device that joined does.
    const Batch g = slice(fam.lines[0].second, 0, 1);
    records.back()->receive(fam.root.id(), g, std::nullopt, kNow);
  }

  const ids::DeviceId peer = TestSigner(0x33).id();
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const int rounds = 25 + static_cast<int>(rng() % 20);
    const int restart_at = static_cast<int>(rng() % rounds);
    for (int k = 0; k < rounds; ++k) {
      const auto& [author, line] = fam.lines[rng() % fam.lines.size()];
      const std::size_t from = rng() % line.size();
      const std::size_t to = from + 1 + rng() % (line.size() - from);
      records[i]->receive(author, slice(line, from, to), peer, kNow);
      if (k == restart_at && i != 0) {
        records[i].reset();
        records[i].emplace(open_at(folders[i]));
      }
    }
    // In the end every line was sent whole, in a random order of lines.
    std::vector<std::size_t> order(fam.lines.size());
    for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t j : order) {
      const auto& [author, line] = fam.lines[j];
      records[i]->receive(author, slice(line, 0, line.size()), peer, kNow);
    }
    records[i]->recheck_held(kNow);
  }

  // Record 0 never restarted; a fresh open of each folder must agree too.
  const Outcome first(*records[0]);
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "reopened" : "live");
      if (reopened) {
        records[i].reset();
        records[i].emplace(open_at(folders[i]));
      }
      const Outcome o(*records[i]);
      EXPECT_EQ(o.chains, first.chains);
      EXPECT_EQ(o.singles, first.singles);
      EXPECT_EQ(o.off_chain, first.off_chain);
      EXPECT_TRUE(o.state == first.state);
      EXPECT_EQ(o.not_applied, first.not_applied);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReceiveProperty, ::testing::Range<std::uint32_t>(1, 25));

}  // namespace
}  // namespace qor_record::record
