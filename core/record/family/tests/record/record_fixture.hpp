#pragma once
// Records over memory or a real record folder, with the fold tests'
// stand-in rules (plus a role change), a frozen test clock and a storage
// that can be told to fail.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "../fold/fold_support.hpp"
#include "../store/dir_fixture.hpp"
#include "../support/signed_entries.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/family/store/memory.hpp"

namespace qor_record::testing {

using record::FamilyRecord;

// {0: device, 1: role}: the device's role changes; becoming the Photo home
// is remembered by the fold.
struct RoleRule final : fold::TypeRule {
  fold::Outcome apply(fold::ApplyCx& cx) const override {
    rules::Body body(cx.entry().body());
    auto dev = body.fixed<32>(0, "device");
    if (!dev) return fold::testing::refuse(dev);
    auto role = body.uint(1, "role");
    if (!role) return fold::testing::refuse(role);
    const ids::DeviceId d{*dev};
    if (*role == 1) cx.context().photo_home_devices.insert(d);
    cx.set(state::keys::device(d, "role"), *role);
    return {};
  }
  std::string_view name() const override { return "TestRole"; }
};
inline constexpr std::uint64_t kRoleCode = 4;
inline constexpr std::uint64_t kNoRuleCode = 99;

inline fold::SharedRegistry record_registry() {
  auto r = std::make_shared<fold::Registry>(*fold::testing::test_registry());
  r->insert(kRoleCode, std::make_shared<RoleRule>());
  return r;
}

// Passes every call on, except the calls it is told to fail.
class FailingStorage final : public store::LogStorage {
 public:
  explicit FailingStorage(std::unique_ptr<store::LogStorage> inner) : inner_(std::move(inner)) {}
  int fail_next = 0;   // this many calls fail from now on
  int fail_after = 0;  // ... once this many more calls passed
  int calls = 0;

  store::Done append(const ids::FamilyId& f, const ids::DeviceId& a,
                     std::span<const entry::Entry> e) override {
    return gate() ? inner_->append(f, a, e) : failure();
  }
  store::Done replace(const ids::FamilyId& f, const ids::DeviceId& a,
                      std::span<const entry::Entry> e) override {
    return gate() ? inner_->replace(f, a, e) : failure();
  }
  store::Done put_branch(const ids::FamilyId& f, const record::LostBranch& b) override {
    return gate() ? inner_->put_branch(f, b) : failure();
  }
  store::Done put_single(const ids::FamilyId& f, const entry::Entry& e) override {
    return gate() ? inner_->put_single(f, e) : failure();
  }
  store::Done drop_single(const ids::FamilyId& f, const entry::Entry& e) override {
    return gate() ? inner_->drop_single(f, e) : failure();
  }
  store::Done set_aside_single(const ids::FamilyId& f, const entry::Entry& e) override {
    return gate() ? inner_->set_aside_single(f, e) : failure();
  }
  store::Done put_tag(const ids::FamilyId& f, const ids::DeviceId& d,
                      const store::Tag& t) override {
    return gate() ? inner_->put_tag(f, d, t) : failure();
  }
  store::Done put_tags_checked(const ids::FamilyId& f, const ids::DeviceId& d) override {
    return gate() ? inner_->put_tags_checked(f, d) : failure();
  }
  store::Done set_aside_tag(const ids::FamilyId& f, const ids::DeviceId& d,
                            const store::Tag& t) override {
    return gate() ? inner_->set_aside_tag(f, d, t) : failure();
  }

 private:
  bool gate() {
    ++calls;
    if (fail_after > 0) {
      --fail_after;
      return true;
    }
    if (fail_next > 0) {
      --fail_next;
      return false;
    }
    return true;
  }
  static store::Done failure() {
    return std::unexpected(store::StorageError("write: No space left on device"));
  }
  std::unique_ptr<store::LogStorage> inner_;
};

class RecordFixture : public DirFixture {
 protected:
  TestSigner root{9};  // the family root key
  record::RecordIdentity identity{false, family, genesis_hash(), alice.id()};

  static ids::Hash32 genesis_hash() {
    ids::Hash32 h;
    h.bytes.fill(0x6e);
    return h;
  }

  // Root's genesis (type 1) and alice added as the Photo home or another role.
  std::vector<entry::Entry> founding(std::uint64_t alice_role = 3) const {
    std::vector<entry::Entry> out;
    out.push_back(make_entry(root, nullptr, {kWall, 0}, fold::testing::created_body("Family"), 1));
    out.push_back(make_entry(root, &out[0], {kWall + 1, 0},
                             fold::testing::added_body(alice.id(), alice_role), 2));
    return out;
  }

  FamilyRecord memory_record(store::LoadedLogs loaded = {}, std::uint64_t now_ms = 0) {
    return FamilyRecord::open(identity, std::make_unique<store::MemoryStorage>(memory),
                              std::move(loaded), now_ms, record_registry());
  }

  // A record over the record folder, opened as the program opens it.
  FamilyRecord dir_record() {
    auto o = open();
    return FamilyRecord::open(identity, std::move(o.storage), std::move(o.loaded), clock.wall_ms(),
                              record_registry());
  }

  // The founding entries written to the record folder.
  void write_founding(std::uint64_t alice_role = 3) {
    auto o = open();
    const auto f = founding(alice_role);
    ASSERT_TRUE(o.storage->append(family, root.id(), f));
  }

  static std::vector<body::Item> notes(std::size_t n, const std::string& name = "n") {
    std::vector<body::Item> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.emplace_back(fold::testing::code::kNote,
                       fold::testing::note_body(name + std::to_string(i), i));
    }
    return out;
  }

  // Chains, state and clock of two records are the same.
  static void expect_same(const FamilyRecord& a, const FamilyRecord& b) {
    ASSERT_EQ(a.chains().size(), b.chains().size());
    for (const auto& [author, chain] : a.chains()) {
      ASSERT_TRUE(b.chains().contains(author));
      EXPECT_EQ(hashes(chain), hashes(b.chains().at(author))) << author.short_text();
    }
    EXPECT_EQ(a.state(), b.state());
    EXPECT_EQ(a.fold().not_applied(), b.fold().not_applied());
    EXPECT_EQ(a.latest_hlc(), b.latest_hlc());
  }

  store::MemoryStorage memory;
};

}  // namespace qor_record::testing
