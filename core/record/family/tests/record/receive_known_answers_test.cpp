// A large generated family received in a fixed, varied order (gaps, repeats,
// rival singles, orphans with earlier clocks, chain forks, an entry from the
// future, a device removed with its later entries cut off and one removed
// and added again), by a full record and by a phone's record. After every
// receive the report, the record's content and state and the bytes of the
// record folder are digested and compared with known answers, so that a
// change to how receiving does its work cannot change what it does.
//
// The known answers were written by this test from the receiving code that
// walked every single for each entry (QOR_WRITE_KNOWN_ANSWERS=<file> writes
// them again; only do that when the results are meant to change).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/hasher.hpp"
#include "receive_support.hpp"

namespace qor_record::testing {
namespace receive_known_answers_test {
namespace {

using fold::testing::added_body;
using fold::testing::note_body;
using fold::testing::removed_body;
using record::ReceiveReport;

constexpr const char* kKnownAnswers =
#include "receive_known_answers.inc"
    ;

constexpr std::uint64_t kNow = kWall + 10'000'000;

// ---- the family ----

entry::Entry signed_entry(const TestSigner& s, std::uint64_t seq, std::optional<ids::Hash32> prev,
                          hlc::Hlc clock, std::uint64_t type, qor_cbor::Map body) {
  entry::UnsignedEntry u;
  u.body = std::move(body);
  u.family = test_family();
  u.author = s.id();
  u.seq = seq;
  u.prev = prev;
  u.hlc = clock;
  u.type = type;
  auto e = u.sign(s);
  if (!e) throw std::runtime_error(e.error().message());
  return *e;
}

struct Piece {
  ids::DeviceId author;
  std::vector<entry::Entry> entries;
};

struct Generated {
  std::vector<ids::DeviceId> authors;                         // root first
  std::map<ids::DeviceId, std::vector<entry::Entry>> chains;  // each author's line
  std::vector<Piece> extras;  // rivals, orphans, forks, an entry from the future
};

class KnownAnswers : public RecordFixture {
 protected:
  std::vector<TestSigner> members = [] {
    std::vector<TestSigner> out;
    for (std::uint8_t seed = 2; seed <= 6; ++seed) out.emplace_back(seed);
    return out;
  }();
  TestSigner removed{7};  // removed as lost; its later entries are cut off
  TestSigner readded{8};  // removed as lost, nothing to cut, added again
  std::optional<ids::DeviceId> peer = TestSigner(50).id();

  Generated generate() const {
    std::mt19937_64 rng(20'261'214);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    Generated g;
    std::vector<const TestSigner*> writers;
    for (const auto& m : members) writers.push_back(&m);
    writers.push_back(&removed);
    writers.push_back(&readded);
    g.authors.push_back(root.id());
    for (const TestSigner* w : writers) g.authors.push_back(w->id());

    std::uint64_t wall = kWall;
    auto write = [&](const TestSigner& s, std::uint64_t type, qor_cbor::Map body) {
      auto& chain = g.chains[s.id()];
      wall += 1 + pick(3);
      const std::optional<ids::Hash32> prev =
          chain.empty() ? std::nullopt : std::optional(chain.back().hash());
      chain.push_back(signed_entry(s, chain.size() + 1, prev,
                                   {wall, static_cast<std::uint32_t>(pick(2))}, type, body));
    };
    write(root, 1, fold::testing::created_body("Family"));
    write(root, kAddedType, added_body(alice.id(), 1));
    for (const TestSigner* w : writers) write(root, kAddedType, added_body(w->id(), 1));

    std::vector<const TestSigner*> targets(writers.begin(), writers.begin() + 5);
    targets.push_back(&readded);
    for (int i = 0; i < 700; ++i) {
      if (i == 150) {
        write(root, fold::testing::code::kRemoved, removed_body(readded.id(), 2, 1'000'000));
      } else if (i == 400) {
        write(root, kAddedType, added_body(readded.id(), 1));
      } else if (i == 600) {
        const auto half = g.chains[removed.id()].size() / 2;
        write(root, fold::testing::code::kRemoved, removed_body(removed.id(), 2, half));
      } else if (pick(100) < 4) {
        write(root, kAddedType, added_body(targets[pick(targets.size())]->id(), 1));
      } else {
        const TestSigner& w = *writers[pick(writers.size())];
        if (pick(100) < 30) {
          write(w, kAddedType, added_body(targets[pick(targets.size())]->id(), 1));
        } else {
          write(w, kNoteType, note_body("k" + std::to_string(pick(20)), pick(1000)));
        }
      }
    }

    auto membership_seqs = [&](const TestSigner& s, bool membership) {
      std::vector<std::uint64_t> out;
      const auto& chain = g.chains.at(s.id());
      for (std::size_t i = 2; i + 1 < chain.size(); ++i) {
        if ((chain[i].type() == kAddedType) == membership) out.push_back(chain[i].seq());
      }
      return out;
    };
    // Rival membership entries with a child each.
    for (const TestSigner* s : {&members[0], &members[1]}) {
      const auto& chain = g.chains.at(s->id());
      const auto seqs = membership_seqs(*s, true);
      for (int k = 0; k < 4; ++k) {
        const std::uint64_t seq = seqs[pick(seqs.size())];
        const entry::Entry& at = chain[seq - 1];
        auto body = added_body(s->id(), 1);
        body.insert(5, "rival " + std::to_string(k));
        auto rival = signed_entry(*s, seq, chain[seq - 2].hash(),
                                  {at.hlc().wall_ms, at.hlc().counter + 1}, kAddedType, body);
        auto child = signed_entry(*s, seq + 1, rival.hash(), {at.hlc().wall_ms + 1, 0}, kAddedType,
                                  added_body(s->id(), 1));
        g.extras.push_back({s->id(), {rival, child}});
      }
    }
    // Orphans: membership entries after an entry nobody has, clocked before
    // the entries around their seq.
    {
      const TestSigner& s = members[2];
      const auto& chain = g.chains.at(s.id());
      for (int k = 0; k < 4; ++k) {
        const std::uint64_t seq = 4 + pick(chain.size() - 4);
        ids::Hash32 prev;
        for (auto& b : prev.bytes) b = static_cast<std::uint8_t>(pick(256));
        g.extras.push_back({s.id(),
                            {signed_entry(s, seq, prev, chain[seq - 4].hlc(), kAddedType,
                                          added_body(s.id(), 1))}});
      }
    }
    // Forks of the chain itself: a note at a note's place, and one after it.
    {
      const TestSigner& s = members[3];
      const auto& chain = g.chains.at(s.id());
      const auto seqs = membership_seqs(s, false);
      for (int k = 0; k < 2; ++k) {
        const std::uint64_t seq = seqs[pick(seqs.size())];
        const entry::Entry& at = chain[seq - 1];
        auto alt = signed_entry(s, seq, chain[seq - 2].hash(), {at.hlc().wall_ms, 7}, kNoteType,
                                note_body("fork", k));
        auto next = signed_entry(s, seq + 1, alt.hash(), {at.hlc().wall_ms + 1, 7}, kAddedType,
                                 added_body(s.id(), 1));
        g.extras.push_back({s.id(), {alt, next}});
      }
    }
    // An entry two days ahead of now, held until its time.
    {
      const TestSigner& s = members[4];
      const auto& chain = g.chains.at(s.id());
      g.extras.push_back(
          {s.id(),
           {signed_entry(s, chain.size() + 1, chain.back().hash(), {kNow + 2 * 86'400'000, 0},
                         kAddedType, added_body(s.id(), 1))}});
    }
    return g;
  }

  FamilyRecord open_record(bool phone_mode, const ids::Hash32& genesis) {
    record::RecordIdentity id{phone_mode, family, genesis, alice.id()};
    auto o = open();
    return FamilyRecord::open(id, std::move(o.storage), std::move(o.loaded), clock.wall_ms(),
                              record_registry());
  }

  // ---- digests ----

  // What is digested streams into the hash rather than being gathered
  // first: a step's bytes hold every file of the record folder.
  struct Out {
    crypto::Hasher hasher;
    void u64(std::uint64_t v) {
      std::array<std::uint8_t, 8> b{};
      for (int i = 7; i >= 0; --i) b[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
      hasher.update(b);
    }
    void raw(std::span<const std::uint8_t> b) {
      u64(b.size());
      hasher.update(b);
    }
    void text(std::string_view t) {
      raw(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
    template <class T>
    void opt(const std::optional<T>& v, auto put) {
      u64(v ? 1 : 0);
      if (v) put(*v);
    }
    void id(const ids::DeviceId& d) { raw(d.bytes); }
    void hash(const ids::Hash32& h) { raw(h.bytes); }
    void fork(const record::ForkReport& f) {
      id(f.author);
      hash(f.kept_hash);
      hash(f.lost_hash);
      u64(f.seq);
      u64(f.found_ms);
    }
    void rejected(const record::Rejected& r) {
      opt(r.seq, [&](std::uint64_t v) { u64(v); });
      id(r.author);
      u64(r.at_ms);
      opt(r.hash, [&](const ids::Hash32& h) { hash(h); });
      opt(r.from, [&](const ids::DeviceId& d) { id(d); });
      u64(static_cast<std::uint64_t>(r.check));
    }
  };

  static void digest_report(Out& o, const ReceiveReport& r) {
    o.opt(r.unchained, [&](const auto& p) {
      o.id(p.first);
      o.u64(p.second);
    });
    o.opt(r.first_rejection, [&](const record::Rejected& x) { o.rejected(x); });
    o.u64(r.stored.size());
    for (const auto& [a, seq] : r.stored) {
      o.id(a);
      o.u64(seq);
    }
    o.u64(r.held.size());
    for (const auto& h : r.held) {
      o.id(h.author);
      o.u64(h.seq);
      o.u64(static_cast<std::uint64_t>(h.reason));
    }
    o.u64(r.forks.size());
    for (const auto& f : r.forks) o.fork(f);
    o.opt(r.error, [&](const store::StorageError& e) { o.text(e.message()); });
    o.u64(r.already_had);
    o.u64(r.tagged);
    o.opt(r.log_full, [&](const ids::DeviceId& d) { o.id(d); });
    o.u64(r.turned_away);
  }

  static void digest_record(Out& o, const FamilyRecord& rec) {
    o.raw(fold::testing::state_bytes(rec.state()));
    const fold::Fold& f = rec.fold();
    o.u64(f.applied());
    o.u64(f.not_applied().size());
    for (const auto& n : f.not_applied()) {
      o.u64(static_cast<std::uint64_t>(n.reason));
      o.text(n.text);
      o.hash(n.hash);
      o.u64(n.seq);
    }
    o.u64(f.cut().size());
    for (const auto& [d, seq] : f.cut()) {
      o.id(d);
      o.u64(seq);
    }
    o.u64(f.context().removal_periods.size());
    for (const auto& p : f.context().removal_periods) {
      o.id(p.device);
      o.u64(p.cut_seq);
      o.u64(p.until ? p.until->wall : 0);
    }
    for (const auto& [a, chain] : rec.chains()) {
      o.id(a);
      o.u64(chain.size());
      for (const auto& e : chain) o.hash(e.hash());
    }
    for (const auto& [a, places] : rec.single_map()) {
      o.id(a);
      for (const auto& [key, e] : places) o.hash(e.hash());
    }
    for (const auto& [a, hashes] : rec.set_aside_hashes()) {
      o.id(a);
      for (const auto& h : hashes) o.hash(h);
    }
    for (const auto& [a, tags] : rec.tag_map()) {
      o.id(a);
      for (const auto& [key, t] : tags) o.raw(t.to_wire());
    }
    for (const auto& [key, h] : rec.held()) {
      o.id(key.first);
      o.u64(key.second);
      o.u64(h.since_ms);
      o.u64(static_cast<std::uint64_t>(h.reason));
      o.hash(crypto::blake3_256(*h.bytes));
    }
    for (const auto& b : rec.lost_branches()) {
      o.id(b.author);
      o.u64(b.first_seq);
      for (const auto& e : b.entries) o.hash(e.hash());
    }
    for (const auto& f2 : rec.forks()) o.fork(f2);
    for (const auto& r : rec.rejected()) o.rejected(r);
    for (const auto& d : rec.full_logs()) o.id(d);
    o.u64(rec.latest_hlc().wall_ms);
    o.u64(rec.latest_hlc().counter);
  }

  // Every file of the record folder: its path inside the folder, then its
  // bytes, in path order.
  void digest_folder(Out& o) const {
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::recursive_directory_iterator(folder)) {
      // Lexically: relative() resolves every link of both paths for each file.
      if (f.is_regular_file()) files.push_back(f.path().lexically_relative(folder));
    }
    std::ranges::sort(files);
    for (const auto& f : files) {
      o.text(f.generic_string());
      o.raw(read(f.generic_string()));
    }
  }

  std::string digest(const ReceiveReport& report, const FamilyRecord& rec) const {
    Out o;
    digest_report(o, report);
    digest_record(o, rec);
    digest_folder(o);
    return o.hasher.finalize().text().substr(0, 16);
  }

  // ---- the run ----

  // The digest after every receive, in the order received, then one of the
  // record opened again from its folder.
  std::vector<std::string> run(bool phone_mode) {
    std::filesystem::remove_all(folder);
    const Generated g = generate();
    const ids::Hash32 genesis = g.chains.at(root.id()).front().hash();
    FamilyRecord rec = open_record(phone_mode, genesis);
    std::vector<std::string> out;
    std::size_t most_singles = 0;
    auto send = [&](const ids::DeviceId& author, std::span<const entry::Entry> entries) {
      const Batch batch = batch_of(entries);
      out.push_back(digest(rec.receive(author, batch, peer, kNow), rec));
      std::size_t singles = 0;
      for (const auto& [a, places] : rec.single_map()) singles += places.size();
      most_singles = std::max(most_singles, singles);
    };

    std::mt19937_64 rng(77);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    std::map<ids::DeviceId, std::size_t> reached;
    for (int step = 0; step < 300; ++step) {
      const std::uint64_t roll = pick(100);
      if (roll < 12) {
        const Piece& p = g.extras[pick(g.extras.size())];
        send(p.author, p.entries);
      } else if (roll < 16) {
        out.push_back(digest(rec.recheck_held(kNow), rec));
      } else {
        const ids::DeviceId& a = g.authors[pick(g.authors.size())];
        const auto& chain = g.chains.at(a);
        std::size_t& front = reached[a];
        // Mostly near where this author's delivery got to, sometimes a
        // little past it (a gap) or anywhere (repeats and far gaps).
        const std::size_t start =
            pick(100) < 70 ? std::min(chain.size() - 1, front + pick(3)) : pick(chain.size());
        const std::size_t end = std::min(chain.size(), start + 1 + pick(6));
        if (start <= front) front = std::max(front, end);
        send(a, std::span(chain).subspan(start, end - start));
      }
    }
    for (const ids::DeviceId& a : g.authors) {
      const auto& chain = g.chains.at(a);
      for (std::size_t i = 0; i < chain.size(); i += 25) {
        send(a, std::span(chain).subspan(i, std::min<std::size_t>(25, chain.size() - i)));
      }
    }
    for (const Piece& p : g.extras) send(p.author, p.entries);
    out.push_back(digest(rec.recheck_held(kNow), rec));
    // What the family is made to exercise.
    EXPECT_GT(most_singles, 30u);
    EXPECT_GE(rec.forks().size(), 4u);
    EXPECT_FALSE(rec.fold().cut().empty());
    EXPECT_FALSE(rec.set_aside_hashes().empty());
    if (phone_mode) {
      EXPECT_FALSE(rec.tag_map().empty());
    } else {
      EXPECT_FALSE(rec.lost_branches().empty());
    }
    out.push_back(digest(ReceiveReport{}, open_record(phone_mode, genesis)));
    return out;
  }
};

std::map<std::string, std::vector<std::string>> parse(std::string_view text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in{std::string(text)};
  std::string mode, digest;
  while (in >> mode >> digest) out[mode].push_back(digest);
  return out;
}

// Each kind of record is its own test, so that either fits well inside a
// test's time on a slow, busy machine.
void check(const std::string& mode, const std::vector<std::string>& digests) {
  SCOPED_TRACE(mode);
  const auto known = parse(kKnownAnswers);
  ASSERT_TRUE(known.contains(mode));
  const auto& expected = known.at(mode);
  ASSERT_EQ(digests.size(), expected.size());
  const auto diff = std::ranges::mismatch(digests, expected);
  EXPECT_TRUE(diff.in1 == digests.end())
      << "first differs after receive " << (diff.in1 - digests.begin()) << " of " << digests.size();
}

TEST_F(KnownAnswers, AFullRecordReceivingAGeneratedFamilyGivesTheKnownResultsStepByStep) {
  if (const char* path = std::getenv("QOR_WRITE_KNOWN_ANSWERS")) {
    std::map<std::string, std::vector<std::string>> got;
    got["full"] = run(false);
    got["phone"] = run(true);
    std::ofstream file(path, std::ios::trunc);
    file << "// Digests after each receive of receive_known_answers_test, by record kind.\n"
            "R\"(\n";
    for (const auto& [mode, digests] : got) {
      for (const auto& d : digests) file << mode << ' ' << d << '\n';
    }
    file << ")\"\n";
    GTEST_SKIP() << "known answers written to " << path;
  }
  check("full", run(false));
}

TEST_F(KnownAnswers, APhoneRecordReceivingAGeneratedFamilyGivesTheKnownResultsStepByStep) {
  if (std::getenv("QOR_WRITE_KNOWN_ANSWERS")) {
    GTEST_SKIP() << "the full record's test writes the known answers of both";
  }
  check("phone", run(true));
}

}  // namespace
}  // namespace receive_known_answers_test
}  // namespace qor_record::testing
