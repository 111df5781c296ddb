// Reads of the shared family record over a real record and a real fold:
// the version-one rules, with small rules of the test's own for a removal
// and a name, so that a test can write them without the whole membership
// (certificates, roles) first.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "qor/clock/manual_clock.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/rules/registry.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/signer.hpp"
#include "qor/state/engine/record_reads.hpp"

namespace qor_state {
namespace {

using nlohmann::json;
using qor_record::body::Item;
using qor_record::entry::Entry;
using qor_record::ids::DeviceId;

constexpr std::uint64_t kNameCode = 97;
// No rule is registered for this code, so the fold cannot apply such an entry; the refusal is then
// worded newer_app.
constexpr std::uint64_t kNoRuleCode = 99;

// {0: device, 1: reason}: the device is removed for the reason, by whoever
// signs; the reason 9 is refused as invalid.
struct TestRemoval final : qor_record::fold::TypeRule {
  // The two body values are checked before either is used; a refused entry leaves the state as it
  // was, because set comes after the check.
  qor_record::fold::Outcome apply(qor_record::fold::ApplyCx& cx) const override {
    const auto& b = cx.entry().body();
    auto device = b.get_fixed<32>(qor_cbor::Value(0u));
    auto reason = b.get_uint(qor_cbor::Value(1u));
    if (!device || !reason || *reason == 9) {
      return std::unexpected(qor_record::fold::Refusal::invalid("not a removal this test takes"));
    }
    // Stored as reason, 0 and a flag for the root as author. Family::append signs with the root,
    // so the flag is 1 here, and own_removal answers by_recovery true.
    cx.set(qor_record::state::keys::device(DeviceId{*device}, "removed"),
           qor_cbor::Value::array({qor_cbor::Value(*reason), qor_cbor::Value(0u),
                                   qor_cbor::Value(cx.author_is_root() ? 1u : 0u)}));
    return {};
  }
  std::string_view name() const override { return "TestRemoval"; }
};

// {0: device, 1: any value}: stored as the device's name, whatever it is.
struct TestName final : qor_record::fold::TypeRule {
  qor_record::fold::Outcome apply(qor_record::fold::ApplyCx& cx) const override {
    const auto& b = cx.entry().body();
    auto device = b.get_fixed<32>(qor_cbor::Value(0u));
    // Taken without a look at its type, so that a test can store a number where a text belongs.
    const auto* value = b.get_u(1);
    if (!device || value == nullptr)
      return std::unexpected(qor_record::fold::Refusal::invalid("no name"));
    cx.set(qor_record::state::keys::device(DeviceId{*device}, "name"), *value);
    return {};
  }
  std::string_view name() const override { return "TestName"; }
};

// A fixed fill gives the same key on each run; Family uses 1, 2 and 3 for three distinct keys.
std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

Item removal(const DeviceId& device, std::uint64_t reason) {
  return {qor_record::body::code::kDeviceRemoved,
          qor_cbor::Map{}.with(0u, qor_cbor::Value(device.bytes)).with(1u, reason).with(2u, 0u)};
}

Item naming(const DeviceId& device, qor_cbor::Value name) {
  return {kNameCode,
          qor_cbor::Map{}.with(0u, qor_cbor::Value(device.bytes)).with(1u, std::move(name))};
}

// A family opened over memory storage. The constructor builds a genesis in any case, since the
// identity needs its hash, and the flag decides whether the record also holds it.
struct Family {
  qor_clock::ManualClock clock{1'800'000'000'000};
  qor_crypto::sign::SigningKey root = qor_crypto::sign::SigningKey::from_seed(seed(1));
  DeviceId me{qor_crypto::sign::SigningKey::from_seed(seed(2)).public_key()};
  DeviceId other{qor_crypto::sign::SigningKey::from_seed(seed(3)).public_key()};
  std::optional<SharedRecord> stored;

  // A family of the given id whose record holds its genesis, or nothing.
  explicit Family(bool with_genesis = true,
                  std::optional<qor_record::ids::FamilyId> id = std::nullopt) {
    // The version-one rules come first, then the test's own for removal and name; the finished
    // registry is moved into the record, so rules must be added before open.
    auto registry = std::make_shared<qor_record::fold::Registry>(qor_record::rules::register_v1());
    registry->insert(qor_record::body::code::kDeviceRemoved, std::make_shared<TestRemoval>());
    registry->insert(kNameCode, std::make_shared<TestName>());
    auto genesis = qor_record::record::make_genesis(root, "Family", clock);
    if (!genesis) throw std::runtime_error(genesis.error().message());
    // With an id passed in, the identity carries it in place of the one from the genesis.
    qor_record::record::RecordIdentity identity{false, id.value_or(genesis->family()),
                                                genesis->hash(), me};
    qor_record::store::LoadedLogs loaded;
    // Without this chain the fold has no genesis to apply, and the state stays without a root.
    if (with_genesis) loaded.chains[DeviceId{root.public_key()}] = {*genesis};
    stored.emplace(qor_record::record::FamilyRecord::open(
        identity, std::make_unique<qor_record::store::MemoryStorage>(), std::move(loaded),
        clock.wall_ms(), std::move(registry)));
  }
  const SharedRecord& shared() const { return *stored; }

  std::vector<Entry> append(std::vector<Item> items) {
    // An entry the fold refuses is still returned here and does not throw, which lets a test pass
    // it on to refused_by_fold.
    auto r = shared().lock()->append(root, items, clock);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
};

TEST(RecordReads, RefusedByFoldNamesWhyTheFoldDidNotTakeAnEntry) {
  Family f;
  const auto taken = f.append({removal(f.other, 1)});
  EXPECT_FALSE(refused_by_fold(f.shared(), taken));
  EXPECT_FALSE(refused_by_fold(f.shared(), {}));

  struct Case {
    Item item;
    std::string_view why;
  } cases[] = {
      {removal(f.other, 9), "invalid"},
      {{kNoRuleCode, qor_cbor::Map{}.with(0u, 1u)}, "newer_app"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto entries = f.append({c.item});
    // Among entries the fold took, one it did not take is enough.
    entries.insert(entries.begin(), taken.front());
    auto e = refused_by_fold(f.shared(), entries);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 409);
    EXPECT_EQ(e->code(), "conflict");
    EXPECT_EQ(e->message(), "the family record did not take this change (" + std::string(c.why) +
                                "): load the album again");
  }
}

TEST(RecordReads, PendingFamilyIdFollowsTheRootKeyElseTheRecordsOwnId) {
  qor_record::ids::FamilyId elsewhere{};
  elsewhere.bytes.fill(0x42);
  Family rooted;
  // Makes sure the root branch is the one under test; without a root the next check would go
  // through the record's own id.
  ASSERT_TRUE(rooted.shared().lock()->state().root());
  const auto from_root = qor_record::crypto::family_id_of_root(rooted.root.public_key());
  EXPECT_EQ(pending_family_id(*rooted.shared().lock()), from_root);
  EXPECT_NE(from_root, elsewhere);

  // No genesis, hence no root, and the id falls back to the one given, 0x42 in each byte.
  Family bare(false, elsewhere);
  EXPECT_EQ(pending_family_id(*bare.shared().lock()), elsewhere);
}

TEST(RecordReads, OwnRemovalTakesTheLatestAppliedRemovalOfThisDevice) {
  Family f;
  EXPECT_FALSE(own_removal(f.shared(), f.me));
  f.append({removal(f.other, 2)});
  EXPECT_FALSE(own_removal(f.shared(), f.me));

  const std::uint64_t first = f.clock.wall_ms() + 1'000;
  f.clock.set_wall_ms(first);
  f.append({removal(f.me, 1)});
  f.clock.set_wall_ms(first + 5'000);
  f.append({removal(f.me, 2)});
  // Later, but refused: it does not move the time.
  f.clock.set_wall_ms(first + 9'000);
  f.append({removal(f.me, 9)});
  // Removals were made at first, first + 5000 and first + 9000. The last has reason 9, which
  // TestRemoval refuses, so the middle one gives both the time and the reason 2.
  EXPECT_EQ(own_removal(f.shared(), f.me),
            (json{{"at_ms", first + 5'000}, {"by_recovery", true}, {"reason", "lost_or_stolen"}}));

  struct Case {
    std::uint64_t code;
    std::string_view word;
  } cases[] = {{1, "sold_or_replaced"}, {2, "lost_or_stolen"}, {4, "left"}, {7, "other"}};
  // Each round writes a new removal to the same state key, so the answer follows the latest: 1, 2
  // and 4 have words of their own, and 7 comes out as other.
  for (const auto& c : cases) {
    f.append({removal(f.other, c.code)});
    EXPECT_EQ(own_removal(f.shared(), f.other)->at("reason"), c.word) << c.code;
  }
}

TEST(RecordReads, TheDiagnosticsNameIsTextOrNothing) {
  Family f;
  EXPECT_FALSE(diagnostics_json(f.shared(), f.me));
  f.append({naming(f.me, qor_cbor::Value("Anna's laptop"))});
  EXPECT_EQ(diagnostics_json(f.shared(), f.me), "Anna's laptop");
  f.append({naming(f.me, qor_cbor::Value(7u))});
  // The number replaced the text, so the earlier name does not linger: a name that is no text
  // reads as none.
  EXPECT_FALSE(diagnostics_json(f.shared(), f.me));
  EXPECT_FALSE(diagnostics_json(f.shared(), f.other));
}

}  // namespace
}  // namespace qor_state
