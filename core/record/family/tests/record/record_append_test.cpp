/*
 * Drives the writing side of a family record: making the first entry of a family, appending signed
 * entries, leaving, and the refusals each can give. Earlier history is placed in `LoadedLogs` and
 * handed to the record at open, so a test can start from any clock, loss or role without writing
 * it first. The frozen `clock` is then set by hand and the returned entries or errors are compared
 * with exact values. Error messages are compared word for word, so rewording one in the record
 * breaks tests here.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>

#include "qor/record/formats/logfile.hpp"
#include "record_fixture.hpp"

namespace qor_record::record {
namespace {

using testing::kWall;
using testing::make_entry;

class RecordAppendTest : public testing::RecordFixture {};

TEST_F(RecordAppendTest, GenesisNamesTheFamilyAndItsRoot) {
  // The outer spaces and the o with a separate combining diaeresis are deliberate: the name read
  // back from the state below has neither, only a trimmed name with the single code point U+00F6.
  auto g = make_genesis(root, "  Family Ko\u0308nig ", clock);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->type(), 1u);
  EXPECT_EQ(g->seq(), 1u);
  EXPECT_FALSE(g->prev());
  EXPECT_EQ(g->hlc(), (hlc::Hlc{clock.wall_ms(), 0}));
  EXPECT_EQ(g->author(), root.id());
  EXPECT_EQ(g->family(), crypto::family_id_of_root(root.id().bytes));
  EXPECT_TRUE(g->signature_valid());

  // The record made for it holds the name and the root once it has the entry.
  const RecordIdentity id{false, g->family(), g->hash(), alice.id()};
  // The chain is filed under the root key while the record belongs to alice, who has no log yet;
  // one entry of another author is enough to give the record its state and its clock.
  store::LoadedLogs loaded;
  loaded.chains[root.id()] = {*g};
  auto r = FamilyRecord::open(id, std::make_unique<store::MemoryStorage>(), std::move(loaded), 0,
                              testing::record_registry());
  EXPECT_EQ(r.state().family_name(), "Family K\u00f6nig");
  EXPECT_EQ(r.state().root(), root.id().bytes);
  EXPECT_EQ(r.latest_hlc(), g->hlc());
}

TEST_F(RecordAppendTest, GenesisCarriesItsNonceUnderKeyOne) {
  std::array<std::uint8_t, 16> one{};
  one.fill(0x11);
  std::array<std::uint8_t, 16> two{};
  two.fill(0x22);
  auto a = make_genesis(root, "Family", one, clock);
  auto b = make_genesis(root, "Family", two, clock);
  ASSERT_TRUE(a && b);
  const auto* nonce = a->body().get(1);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(*nonce, qor_cbor::Value(one));
  // Two families made alike by one root key still differ in their first entry.
  EXPECT_NE(a->hash(), b->hash());
  // The family id comes from the root key alone, so it cannot tell these two families apart; the
  // genesis hash in `RecordIdentity` does.
  EXPECT_EQ(a->family(), b->family());

  const RecordIdentity id{false, a->family(), a->hash(), alice.id()};
  store::LoadedLogs loaded;
  loaded.chains[root.id()] = {*a};
  auto r = FamilyRecord::open(id, std::make_unique<store::MemoryStorage>(), std::move(loaded), 0,
                              testing::record_registry());
  EXPECT_EQ(r.state().family_name(), "Family");
  EXPECT_EQ(r.state().root(), root.id().bytes);
}

TEST_F(RecordAppendTest, GenesisRefusesAClockBefore2026) {
  // One millisecond under the floor is the closest failing value. The literal in the message also
  // pins the floor itself at 1767225600000.
  clock.set_wall_ms(hlc::kClockFloorMs - 1);
  auto g = make_genesis(root, "Family", clock);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), AppendError::Kind::clock_error);
  EXPECT_EQ(g.error().message(),
            "the wall clock reads 1767225599999, before 2026-01-01; the clock is wrong");
}

TEST_F(RecordAppendTest, FirstEntriesChainFromSeqOne) {
  auto r = memory_record();
  auto first = r.append(alice, notes(1), clock);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].seq(), 1u);
  EXPECT_FALSE((*first)[0].prev());
  auto second = r.append(alice, notes(1), clock);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].seq(), 2u);
  EXPECT_EQ((*second)[0].prev(), (*first)[0].hash());
  EXPECT_EQ(hashes(r.log(alice.id())), (std::vector{(*first)[0].hash(), (*second)[0].hash()}));
  // The storage holds exactly the chain.
  EXPECT_EQ(memory.snapshot().logs.at(alice.id()), log_file(alice, r.log(alice.id())));
}

// The clock rule: every new entry is later than every entry held, even
// when the wall clock stands still or goes back.
TEST_F(RecordAppendTest, NewEntriesAreLaterThanEverythingHeld) {
  // Bob's entry lies five seconds ahead of the fixture's clock, as if his device ran fast.
  const std::uint64_t w = clock.wall_ms() + 5000;
  struct Case {
    const char* name;
    std::uint64_t clock_ms;
    std::size_t batches;  // of two entries each: one call, or one call per entry
    std::vector<hlc::Hlc> want;
  };
  // Bob holds {w, 7}. A wall clock at or behind w cannot give a later time, so the time stays w
  // and the counter goes on: {w, 8}, then {w, 9}. At w + 10 the wall clock is already later, so
  // the counter starts again at 0.
  const std::vector<Case> cases = {
      {"frozen at w, one call", w, 1, {{w, 8}, {w, 9}}},
      {"frozen at w, two calls", w, 2, {{w, 8}, {w, 9}}},
      {"behind w", w - 3000, 1, {{w, 8}, {w, 9}}},
      {"ahead of w", w + 10, 1, {{w + 10, 0}, {w + 10, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::LoadedLogs loaded;
    loaded.chains[bob.id()] = {make_entry(bob, nullptr, {w, 7})};
    auto r = memory_record(std::move(loaded));
    ASSERT_EQ(r.latest_hlc(), (hlc::Hlc{w, 7}));
    clock.set_wall_ms(c.clock_ms);
    std::vector<hlc::Hlc> got;
    if (c.batches == 1) {
      auto e = r.append(alice, notes(2), clock);
      ASSERT_TRUE(e);
      for (const auto& x : *e) got.push_back(x.hlc());
    } else {
      // Two calls must give the same clocks as one call for two entries, which holds only if the
      // first call moves the record's latest clock to {w, 8} before the second reads it.
      for (int i = 0; i < 2; ++i) {
        auto e = r.append(alice, notes(1), clock);
        ASSERT_TRUE(e);
        got.push_back((*e)[0].hlc());
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.latest_hlc(), c.want.back());
  }
}

TEST_F(RecordAppendTest, CounterUsedUp) {
  const std::uint64_t w = clock.wall_ms();
  store::LoadedLogs loaded;
  // Bob's counter is the largest 32-bit value at the very millisecond the wall clock shows, so no
  // later clock exists within w. One millisecond on, the append goes through.
  loaded.chains[bob.id()] = {
      make_entry(bob, nullptr, {w, std::numeric_limits<std::uint32_t>::max()})};
  auto r = memory_record(std::move(loaded));
  auto e = r.append(alice, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::clock_error);
  EXPECT_EQ(e.error().message(),
            "the clock counter is used up; wait until the wall clock passes " + std::to_string(w));
  clock.set_wall_ms(w + 1);
  EXPECT_TRUE(r.append(alice, notes(1), clock));
}

TEST_F(RecordAppendTest, EarlyClockFailsOnlyWithoutLaterEntries) {
  clock.set_wall_ms(hlc::kClockFloorMs - 10);
  auto empty = memory_record();
  auto e = empty.append(alice, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "the wall clock reads " + std::to_string(hlc::kClockFloorMs - 10) +
                                     ", before 2026-01-01; the clock is wrong");
  // The refused append must not leave an empty chain for alice behind.
  EXPECT_TRUE(empty.chains().empty());

  store::LoadedLogs loaded;
  // The wall clock still stands before the floor here. Bob's entry at {kWall, 0} is later than it,
  // so the new entry takes {kWall, 1} and the bad reading is never used.
  loaded.chains[bob.id()] = {make_entry(bob, nullptr, {kWall, 0})};
  auto held = memory_record(std::move(loaded));
  auto ok = held.append(alice, notes(1), clock);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].hlc(), (hlc::Hlc{kWall, 1}));
}

TEST_F(RecordAppendTest, RefusalsComeInTheirOrder) {
  store::LoadedLogs loaded;
  loaded.own_lost_from = 5;
  auto r = memory_record(std::move(loaded), 1234);
  // No peer has reported a seq, so the second value equals the first lost seq, 5; the third is the
  // time passed at open.
  ASSERT_EQ(r.own_lost(), (OwnLost{5, 5, 1234}));

  // Both refusals apply to this call, an empty batch and a waiting log; the empty batch must win.
  auto e = r.append(alice, {}, clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::no_entries);
  EXPECT_EQ(e.error().message(), "no entries to write");

  e = r.append(alice, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::own_log_waits);
  EXPECT_EQ(e.error().message(), "the own log waits for its lost entries");

  // Another key writes its own log (the family root key does this).
  EXPECT_TRUE(r.append(root, notes(1), clock));
  EXPECT_EQ(r.log(root.id()).size(), 1u);

  // `memory_record` passes `identity` on at open, so the flag has to be set before `phone` is
  // made. This record is loaded without a loss, which lets alice write again below.
  identity.phone_mode = true;
  auto phone = memory_record();
  e = phone.append(root, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "a phone writes only its own log");
  EXPECT_TRUE(phone.append(alice, notes(1), clock));
}

TEST_F(RecordAppendTest, ASigningFailureWritesNothing) {
  auto r = memory_record();
  ASSERT_TRUE(r.append(alice, notes(1), clock));
  // The fixture's `memory` shows what a record writes through the storage it was given, so equal
  // snapshots mean that nothing reached the storage.
  const auto before = memory.snapshot();
  alice.fail = true;
  auto e = r.append(alice, notes(3), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::build_failed);
  EXPECT_EQ(e.error().message(), "signing failed: the key is locked");
  EXPECT_EQ(memory.snapshot(), before);
  EXPECT_EQ(r.log(alice.id()).size(), 1u);
}

TEST_F(RecordAppendTest, AppendLeave) {
  // Not a member yet.
  auto r = memory_record();
  auto e = r.append_leave(alice, clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "this device is not a member of the family");
  // The record is not in phone mode, yet the refusal has the phone's kind: a leave is accepted
  // only from the record's own device, here alice.
  e = r.append_leave(bob, clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::phone_own_log_only);

  store::LoadedLogs loaded;
  loaded.chains[root.id()] = founding();
  auto member = memory_record(std::move(loaded));
  ASSERT_TRUE(member.state().is_member(alice.id()));
  ASSERT_TRUE(member.append(alice, notes(2), clock));
  auto left = member.append_leave(alice, clock);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(left->seq(), 3u);
  EXPECT_EQ(left->type(), body::code::kDeviceRemoved);
  // Two notes took seqs 1 and 2, so key 2 holds the leave entry's own seq, not that of the last
  // entry before it.
  EXPECT_EQ(left->body().get_uint(2), 3u);
  EXPECT_EQ(left->body().get_uint(1), body::reason::kLeft);
  EXPECT_EQ(left->body().get_fixed<32>(0), alice.id().bytes);
}

TEST_F(RecordAppendTest, MayLeave) {
  using testing::kRoleCode;
  // Continues root's chain from its last entry, so `f` must not be empty and `ms` must grow from
  // one change to the next.
  const auto role_change = [&](const std::vector<entry::Entry>& f, std::uint64_t role,
                               std::uint64_t ms) {
    return make_entry(root, &f.back(), {kWall + ms, 0},
                      qor_cbor::Map{}.with(0, alice.id().to_value()).with(1, role), kRoleCode);
  };
  struct Case {
    const char* name;
    std::function<std::vector<entry::Entry>()> chain;
    bool want;
  };
  const std::vector<Case> cases = {
      {"not a member", [&] { return std::vector{founding()[0]}; }, false},
      {"a viewer", [&] { return founding(3); }, true},
      {"the Photo home", [&] { return founding(1); }, false},
      {"was the Photo home since added",
       [&] {
         // Alice goes from role 3 to 1 to 2. Her role at the end is that of a mirror, but
         // `RoleRule` put her in `photo_home_devices` on the way and the later change does not
         // take her out, so she may not leave.
         auto f = founding(3);
         f.push_back(role_change(f, 1, 10));
         f.push_back(role_change(f, 2, 20));
         return f;
       },
       false},
      {"added again as a mirror after being the Photo home",
       [&] {
         auto f = founding(1);
         // A fresh add, unlike a role change, ends the memory of having been the Photo home.
         f.push_back(make_entry(root, &f.back(), {kWall + 30, 0},
                                fold::testing::added_body(alice.id(), 2), 2));
         return f;
       },
       true},
  };
  for (const auto& c : cases) {
    store::LoadedLogs loaded;
    loaded.chains[root.id()] = c.chain();
    EXPECT_EQ(memory_record(std::move(loaded)).may_leave(), c.want) << c.name;
  }
}

// The cap counts the log as its file: header, then 4 length bytes and the
// bytes of each entry. Exactly 64 MiB is allowed.
TEST_F(RecordAppendTest, LogCapAllowsExactly64MiB) {
  // Fillers are dated `kWall` plus their place in the chain, and about 1,100 of them fill 64 MiB,
  // so w stays later than all of them and the appended entry gets exactly {w, 0}.
  const std::uint64_t w = kWall + 100'000;
  // The entry `append` will build next: same fields, so the same length.
  const auto next_length = [&](const entry::Entry& last) {
    // CBOR integers take more bytes as they grow, so the trial entry needs the same seq and clock
    // as the real one, not just the same body.
    return make_entry(alice, &last, {w, 0}, notes(1)[0].second, notes(1)[0].first).bytes().size();
  };
  const auto padded = [&](const entry::Entry* prev, std::size_t pad) {
    return make_entry(alice, prev, {kWall + (prev ? prev->seq() : 0), 0},
                      qor_cbor::Map{}.with(0, std::vector<std::uint8_t>(pad, 0x5a)), 60);
  };
  // A chain whose file, with the next entry, has exactly `total` bytes.
  const auto chain_for = [&](std::uint64_t total) {
    std::vector<entry::Entry> chain;
    std::uint64_t size = logfile::kHeaderSize;
    const auto frame = [](const entry::Entry& e) { return 4 + e.bytes().size(); };
    for (;;) {
      // Room left for fillers, the next entry counted with a guessed seq size.
      const std::uint64_t left =
          total - size - (4 + next_length(chain.empty() ? padded(nullptr, 1) : chain.back()));
      // Stopping at 120,000 leaves the last two fillers roughly 30,000 to 60,000 bytes each. That
      // is well above the 1,000-byte probe, so the unsigned subtraction below cannot wrap.
      if (left > 120'000) {
        chain.push_back(padded(chain.empty() ? nullptr : &chain.back(), 60'000));
        size += frame(chain.back());
        continue;
      }
      // Two fillers share the rest; each length is linear in its padding.
      for (int part = 0; part < 2; ++part) {
        const std::uint64_t room = total - size - (4 + next_length(chain.back()));
        const std::uint64_t want = part == 0 ? room / 2 : room;
        const auto probe = padded(&chain.back(), 1000);
        // The probe measures the fixed cost around the padding. If its frame took 1,200 bytes and
        // 40,000 were wanted, the padding would be 1000 + 38,800 = 39,800. This is exact because
        // CBOR writes the length of any byte string from 256 to 65,535 bytes in the same number of
        // bytes.
        const std::size_t pad = 1000 + (want - frame(probe));
        chain.push_back(padded(&chain.back(), pad));
        size += frame(chain.back());
      }
      // Checks the sum against the true last filler; inside the loop the next entry was measured
      // with a seq that was still too low.
      EXPECT_EQ(size + 4 + next_length(chain.back()), total);
      return chain;
    }
  };
  clock.set_wall_ms(w);
  {
    store::LoadedLogs loaded;
    loaded.chains[alice.id()] = chain_for(record::kLogCap);
    auto r = memory_record(std::move(loaded));
    auto e = r.append(alice, notes(1), clock);
    ASSERT_TRUE(e) << e.error().message();
    std::uint64_t size = logfile::kHeaderSize;
    for (const auto& x : r.log(alice.id())) size += 4 + x.bytes().size();
    EXPECT_EQ(size, record::kLogCap);
  }
  {
    store::LoadedLogs loaded;
    // One byte more than the case above. The loaded chain is itself below the cap, so opening
    // succeeds and only the append would pass it.
    loaded.chains[alice.id()] = chain_for(record::kLogCap + 1);
    auto r = memory_record(std::move(loaded));
    const auto n = r.log(alice.id()).size();
    auto e = r.append(alice, notes(1), clock);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), AppendError::Kind::log_full);
    EXPECT_EQ(e.error().message(), "the log would pass 64 MiB");
    EXPECT_EQ(r.log(alice.id()).size(), n);
  }
}

}  // namespace
}  // namespace qor_record::record
