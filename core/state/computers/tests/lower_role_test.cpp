// Lowering this computer's own role, with the other computers, the record
// and the node scripted: every step the operation takes is recorded, so
// that nothing is written before the checks passed.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "computer_plan_fixture.hpp"
#include "qor/async/runtime.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/computers/lower_role.hpp"
#include "qor/testkit/log_capture.hpp"

namespace lower_role_test {
namespace {

using namespace qor_state::computers;
using qor_record::record::AppendError;
namespace asio = boost::asio;

// Runs lower_own_role against Scripted, which answers from plain fields and writes a word into a
// list for the steps whose order matters. A test sets the fields, calls the fixture's lower(),
// which blocks until the operation ends, and compares the answer and the list. The list shows that
// reading and dialling come first, then the append to the record, and after it family.json, the
// syncs, the node's restart and the event. The library is a real one from the fixture, and
// holders_in is tested apart, on a real family record.
DeviceId dev(std::uint8_t n) {
  DeviceId d;
  d.bytes.fill(n);
  return d;
}
// The number fills the first four bytes and the rest stay zero, so different numbers give
// different hashes.
Hash32 photo(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  std::memcpy(h.bytes.data(), &n, sizeof n);
  return h;
}
// The end is left out: photos(0, 5) and photos(5, 10) split ten photos with no overlap.
std::vector<Hash32> photos(std::uint32_t from, std::uint32_t to) {
  std::vector<Hash32> out;
  for (std::uint32_t i = from; i < to; ++i) out.push_back(photo(i));
  return out;
}

using Answer = std::function<std::expected<std::vector<Hash32>, std::string>(
    const std::vector<Hash32>& asked)>;

// Holds every photo of the list.
Answer holds(std::vector<Hash32> list) {
  // The question is ignored and the whole list comes back, so a holder can also name hashes nobody
  // asked about.
  return [list](const std::vector<Hash32>&) {
    return std::expected<std::vector<Hash32>, std::string>(list);
  };
}
Answer unreachable() {
  return [](const std::vector<Hash32>&) {
    return std::expected<std::vector<Hash32>, std::string>(std::unexpect, "no path");
  };
}

// The scripted side of the operation. Fields up to restart_error are set by the tests, apart from
// the photos that arriving adds to here; the fields after it are filled by the run and stay until
// a test clears them.
struct Scripted final : LowerSteps {
  mutable std::mutex mu;
  std::optional<Library> lib;
  DeviceId me = dev(1);
  std::optional<Role> role = Role::photo_home;
  std::vector<Holder> holders;
  std::map<DeviceId, Answer> answers;
  std::vector<std::uint64_t> carried_sizes;
  std::vector<Hash32> here;
  // Photos that arrive with each read of the library's list.
  std::uint32_t arriving = 0;
  // An empty optional lets the step succeed; a set one is returned as its error.
  std::optional<AppendError> append_refusal;
  std::optional<ApiError> fold_refusal;
  bool note_fails = false;
  std::optional<ApiError> restart_error;

  // What happened, in order.
  std::vector<std::string> steps;
  std::vector<std::vector<Hash32>> asked;
  std::vector<qor_record::body::Item> appended;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  // Const overrides record steps too, hence the cast; it is sound because the fixture's object is
  // not const. The mutex is not recursive, so a caller must not hold it already.
  void note(std::string step) const {
    std::lock_guard lock(mu);
    const_cast<Scripted*>(this)->steps.push_back(std::move(step));
  }

  // The optional must be filled before the operation runs, which the fixture's SetUp does.
  std::expected<Library, ApiError> library() const override { return *lib; }
  std::expected<void, ApiError> node() const override { return {}; }
  std::optional<Role> own_role() const override { return role; }
  DeviceId device() const override { return me; }
  std::vector<Holder> other_holders() const override { return holders; }
  qor_library::core::Result<std::vector<std::uint64_t>> carried() const override {
    note("carry");
    return carried_sizes;
  }
  qor_library::core::Result<std::vector<Hash32>> photo_hashes() const override {
    std::lock_guard lock(mu);
    auto* self = const_cast<Scripted*>(this);
    // Numbering goes by the current size, so arrivals never repeat one another: with 3 photos here
    // and 2 arriving, the first read adds 1003 and 1004, the next 1005 and 1006. Starting at 1000
    // keeps them apart from the small numbers the tests use.
    const auto first = static_cast<std::uint32_t>(1000 + self->here.size());
    for (std::uint32_t i = 0; i < arriving; ++i) self->here.push_back(photo(first + i));
    // Pushed directly, since note() would lock the mutex this method already holds.
    self->steps.push_back("list");
    return here;
  }
  asio::awaitable<std::expected<std::vector<Hash32>, std::string>> confirm_held(
      const DeviceId& holder, std::vector<Hash32> list) override {
    // The dial and its question are recorded before the answer is looked up, so a holder that
    // fails still counts as asked.
    note("dial " + holder.short_text());
    asked.push_back(list);
    auto it = answers.find(holder);
    // A holder without a scripted answer behaves like one that is offline.
    if (it == answers.end()) co_return std::unexpected(std::string("no answer"));
    co_return it->second(list);
  }
  std::expected<std::vector<qor_record::entry::Entry>, AppendError> append(
      std::vector<qor_record::body::Item> items) override {
    // Noted before the refusal is looked at: "append" in the list means it was tried, not that the
    // record took it.
    note("append");
    if (append_refusal) return std::unexpected(*append_refusal);
    appended = std::move(items);
    return std::vector<qor_record::entry::Entry>{};
  }
  std::optional<ApiError> refused_by_fold(
      std::span<const qor_record::entry::Entry>) const override {
    // Leaves no word in the list, so a refusal here shows only in what does not follow "append".
    return fold_refusal;
  }
  qor_library::core::Result<void> note_role(Role r) const override {
    // Noted even when the write then fails, as with the append.
    note("note " + std::string(role_word(r)));
    if (note_fails)
      return std::unexpected(qor_files::error::IndexError::io(
          "write", "family.json", std::make_error_code(std::errc::read_only_file_system)));
    return {};
  }
  asio::awaitable<bool> sync_record_with(const DeviceId& holder) override {
    note("sync " + holder.short_text());
    co_return true;
  }
  asio::awaitable<std::expected<void, ApiError>> restart_node(Role r) override {
    note("restart " + std::string(role_word(r)));
    if (restart_error) co_return std::unexpected(*restart_error);
    co_return std::expected<void, ApiError>{};
  }
  void publish(std::string_view type, nlohmann::json data) override {
    note(std::string(type));
    events.emplace_back(type, std::move(data));
  }
};

// Gives each test an opened library and a fresh script. Tests that lower more than once clear the
// recorded steps themselves, or wrote() would see those of the run before.
class LowerRole : public computer_test::MirrorLibraryTest {
 protected:
  void SetUp() override {
    MirrorLibraryTest::SetUp();
    open();
    // The library exists only after open(), so the copy has to come last.
    steps.lib = *lib;
  }
  std::expected<nlohmann::json, ApiError> lower(nlohmann::json body) {
    // Two results are nested here: the outer says whether the task ran to its end, the inner is
    // the operation's answer. A failed task fails the test and is handed on as an internal error,
    // so callers deal with one layer.
    auto r = rt.block_on(lower_own_role(steps, std::move(body)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::unexpected(ApiError::internal("task failed")));
  }
  std::expected<nlohmann::json, ApiError> lower(const char* to) {
    return lower(nlohmann::json{{"role", to}});
  }
  // Whether anything was written or announced.
  bool wrote() const {
    for (const auto& s : steps.steps) {
      // "carry", "list" and "dial" are left out because they only read. A refused append counts as
      // writing, which makes the check stricter.
      if (s == "append" || s.starts_with("note") || s.starts_with("sync") ||
          s.starts_with("restart") || s == "device.changed")
        return true;
    }
    return false;
  }

  qor_async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  Scripted steps;
  const DeviceId home_b = dev(2), mirror_c = dev(3);
};

TEST_F(LowerRole, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    Role current;
    const char* to;
    std::vector<std::uint64_t> carried;
    std::uint16_t status;
    nlohmann::json details;
  };
  // The byte total stops at the largest value instead of wrapping: 10 + UINT64_MAX would wrap to
  // 9, but the details must say UINT64_MAX. The last case would be a 403 by its roles alone, so
  // its 409 shows that waiting photos are looked at first.
  const std::vector<Case> cases = {
      {"photo home to photo home", Role::photo_home, "photo_home", {}, 403, nullptr},
      {"mirror to mirror", Role::mirror, "mirror", {}, 403, nullptr},
      {"viewer to viewer", Role::viewer, "viewer", {}, 403, nullptr},
      {"viewer to mirror", Role::viewer, "mirror", {}, 403, nullptr},
      {"mirror to photo home", Role::mirror, "photo_home", {}, 403, nullptr},
      {"carried photos towards a mirror",
       Role::photo_home,
       "mirror",
       {10, UINT64_MAX},
       409,
       {{"reason", "carried_photos_waiting"}, {"count", 2}, {"bytes", UINT64_MAX}}},
      {"carried photos before the role rule",
       Role::mirror,
       "photo_home",
       {5},
       409,
       {{"reason", "carried_photos_waiting"}, {"count", 1}, {"bytes", 5}}},
  };
  for (const auto& c : cases) {
    steps.steps.clear();
    steps.role = c.current;
    steps.carried_sizes = c.carried;
    auto r = lower(c.to);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().status(), c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.error().message(), "a computer may give itself fewer rights only") << c.name;
    }
    if (!c.details.is_null()) {
      EXPECT_EQ(*r.error().details(), c.details) << c.name;
    }
    EXPECT_FALSE(wrote()) << c.name;
  }
  // Mirror to Photo home goes through the carry step first.
  steps.steps.clear();
  steps.role = Role::mirror;
  steps.carried_sizes.clear();
  EXPECT_EQ(lower("photo_home").error().status(), 403);
  // With nothing waiting the role rule refuses at once: no photo is listed and no holder dialled.
  EXPECT_EQ(steps.steps, std::vector<std::string>{"carry"});

  // No role at all means the record does not know this computer, which is a 404 and not a refused
  // role.
  steps.role.reset();
  auto stranger = lower("viewer");
  EXPECT_EQ(stranger.error().status(), 404);
  EXPECT_EQ(stranger.error().message(), "this computer is not in the family");

  // The role is still unset from the case above, so a 422 here also shows that the body is checked
  // before membership. Role words are matched with their case.
  for (const nlohmann::json& body :
       {nlohmann::json{{"role", "Viewer"}}, nlohmann::json{{"role", 3}}, nlohmann::json::object()})
    EXPECT_EQ(lower(body).error().status(), 422) << body;
  EXPECT_FALSE(wrote());
}

TEST_F(LowerRole, TheLastPhotoHomeStays) {
  // The Mirror has no scripted answer, so a count of the photos would end in "only_copy" with 4.
  // The other reason shows that the need for a remaining Photo home is settled first.
  steps.holders = {{mirror_c, Role::mirror}};
  steps.here = photos(0, 4);
  auto r = lower("viewer");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(*r.error().details(), (nlohmann::json{{"reason", "last_photo_home"}}));
  EXPECT_FALSE(wrote());
}

TEST_F(LowerRole, PhotosHeldTogetherByTheOthers) {
  struct Case {
    const char* name;
    std::vector<Hash32> here;
    std::map<DeviceId, Answer> answers;
    std::optional<std::uint64_t> only_copy;
    std::size_t dials;
  };
  const auto all = photos(0, 10);
  // only_copy is what is left after every answer: with the home offline and the Mirror confirming
  // 0 to 2, 10 - 3 = 7 remain. Confirmed hashes count only if they are among this computer's
  // photos, so 20 to 29 do nothing for photo 9. The dials show that asking ends once nothing is
  // left to confirm, and that a failed dial does not stop the next one.
  const std::vector<Case> cases = {
      {"no photos: no dial", {}, {}, std::nullopt, 0},
      {"half on the other home, half on the mirror",
       all,
       {{home_b, holds(photos(0, 5))}, {mirror_c, holds(photos(5, 10))}},
       std::nullopt,
       2},
      {"the other home holds all: the mirror is not asked",
       all,
       {{home_b, holds(all)}, {mirror_c, holds(all)}},
       std::nullopt,
       1},
      {"the other home offline", all, {{mirror_c, holds(photos(0, 3))}}, 7, 2},
      {"a foreign hash does not count",
       all,
       {{home_b, holds(photos(0, 9))}, {mirror_c, holds(photos(20, 30))}},
       1,
       2},
      {"an unreachable holder counts for nothing",
       all,
       {{home_b, unreachable()}, {mirror_c, holds(photos(0, 9))}},
       1,
       2},
  };
  for (const auto& c : cases) {
    // The script outlives each case, so its record and its answers are set anew.
    steps.steps.clear();
    steps.asked.clear();
    steps.role = Role::photo_home;
    steps.holders = {{home_b, Role::photo_home}, {mirror_c, Role::mirror}};
    steps.here = c.here;
    steps.answers = c.answers;
    auto r = lower("mirror");
    EXPECT_EQ(steps.asked.size(), c.dials) << c.name;
    if (c.only_copy) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().status(), 409) << c.name;
      EXPECT_EQ(*r.error().details(),
                (nlohmann::json{{"reason", "only_copy"}, {"photos", *c.only_copy}}))
          << c.name;
      EXPECT_FALSE(wrote()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, (nlohmann::json{{"role", "mirror"}, {"state", "done"}})) << c.name;
  }
  // The second holder is asked only what the first did not confirm.
  steps.asked.clear();
  steps.here = all;
  steps.answers = {{home_b, holds(photos(0, 5))}, {mirror_c, holds(photos(5, 10))}};
  // The script's role is still Photo home, as a successful lowering does not change that field;
  // this run therefore goes through the photo checks again.
  ASSERT_TRUE(lower("viewer").has_value());
  ASSERT_EQ(steps.asked.size(), 2u);
  EXPECT_EQ(steps.asked[0], all);
  EXPECT_EQ(steps.asked[1], photos(5, 10));
}

TEST_F(LowerRole, PhotosArrivingEveryTurnAreRefusedByTheFinalCount) {
  steps.holders = {{home_b, Role::photo_home}};
  steps.here = photos(0, 3);
  steps.arriving = 2;
  // The other home holds everything it is asked about.
  steps.answers = {{home_b, [](const std::vector<Hash32>& asked) {
                      return std::expected<std::vector<Hash32>, std::string>(asked);
                    }}};
  auto r = lower("viewer");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().details(), (nlohmann::json{{"reason", "only_copy"}, {"photos", 2}}));
  // Each read adds two photos before it returns, so there is always something new to ask about
  // after a dial. The asking stops after five rounds: the sixth read lists 3 + 6 * 2 = 15 photos,
  // of which the 13 from the fifth read are confirmed, and the last 2 make the refusal.
  EXPECT_EQ(steps.asked.size(), 5u);
  EXPECT_EQ(std::ranges::count(steps.steps, std::string("list")), 6);
  EXPECT_FALSE(wrote());
}

TEST_F(LowerRole, DoneInItsOrder) {
  steps.holders = {{home_b, Role::photo_home}, {mirror_c, Role::mirror}};
  steps.here = photos(0, 2);
  steps.answers = {{home_b, holds(photos(0, 2))}};
  auto r = lower("viewer");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (nlohmann::json{{"role", "viewer"}, {"state", "done"}}));
  // The second "list" catches photos that arrived during the dial; only when it brings nothing new
  // does the append follow. The record comes before family.json, so a refused append leaves that
  // file as it was. The Mirror was not needed for the photos, yet it is synced as well. No "carry"
  // appears, since the new role is Viewer.
  EXPECT_EQ(steps.steps, (std::vector<std::string>{
                             "list", "dial " + home_b.short_text(), "list", "append", "note viewer",
                             "sync " + home_b.short_text(), "sync " + mirror_c.short_text(),
                             "restart viewer", "device.changed"}));
  ASSERT_EQ(steps.appended.size(), 1u);
  // The record's number for a Viewer is 3; the pairing in the join test uses 2 for the same role,
  // so the two must not be mixed.
  EXPECT_EQ(steps.appended[0], (qor_record::body::RoleChanged{steps.me, 3, std::nullopt}.item()));
  EXPECT_EQ(steps.events[0].second, (nlohmann::json{{"device_id", steps.me.text()}}));

  // A Mirror becomes a Viewer without asking anybody or looking for
  // carried photos.
  steps.steps.clear();
  steps.role = Role::mirror;
  ASSERT_TRUE(lower("viewer").has_value());
  // An append in first place rules out any carry, list or dial before it.
  EXPECT_EQ(steps.steps.front(), "append");
}

TEST_F(LowerRole, FailuresAfterTheChecks) {
  // From Mirror to Viewer no photo is checked, so each run below starts with the append and shows
  // only what happens from there on.
  steps.role = Role::mirror;
  steps.holders = {{home_b, Role::photo_home}};

  steps.append_refusal = AppendError::clock_skewed();
  auto skew = lower("viewer");
  ASSERT_FALSE(skew.has_value());
  EXPECT_EQ(skew.error().status(), 409);
  EXPECT_EQ(skew.error().details()->at("reason"), "clock_skew");
  EXPECT_EQ(steps.steps, std::vector<std::string>{"append"});

  steps.steps.clear();
  steps.append_refusal.reset();
  // Here the append itself succeeds but the folded record does not show the change. The operation
  // stops at that point, before family.json, the syncs and the restart.
  steps.fold_refusal = ApiError::conflict("the family record did not take this change");
  EXPECT_EQ(lower("viewer").error().status(), 409);
  EXPECT_EQ(steps.steps, std::vector<std::string>{"append"});

  steps.steps.clear();
  steps.fold_refusal.reset();
  steps.note_fails = true;
  // Emptied first, so that the single message counted below comes from this run.
  qor_testkit::LogCapture::get().clear();
  auto noted = lower("viewer");
  // A family.json that cannot be written is logged and passed over, because the role in the record
  // is the one that counts.
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ((*noted)["state"], "done");
  EXPECT_EQ(qor_testkit::LogCapture::get()
                .with_message("family.json could not be told the new role; the family record "
                              "decides")
                .size(),
            1u);

  steps.steps.clear();
  steps.note_fails = false;
  // The restart comes after the record has changed, so its failure is reported as a 500 without
  // taking the change back. The list ends at "restart viewer": no "device.changed" is published.
  steps.restart_error =
      ApiError::internal("the node did not start again; it starts at the next start of the engine");
  auto restart = lower("viewer");
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().status(), 500);
  EXPECT_EQ(steps.steps.front(), "append");
  EXPECT_EQ(steps.steps.back(), "restart viewer");
}

// Checks which devices of a real record count as holders: Photo homes and Mirrors, without the
// asking computer, in the order the record's state lists its devices.
TEST(Holders, CurrentPhotoHomesAndMirrorsButThisComputer) {
  namespace tf = qor_net::testfamily;
  tf::TestFamily family;
  const auto second_home = tf::key(0x06);
  family.write(family.root, {family.device_added(family.root, second_home, tf::kPhotoHome)});
  const auto& state = family.whole().state();
  const DeviceId home = tf::TestFamily::id(family.home), mirror = tf::TestFamily::id(family.mirror),
                 other = tf::TestFamily::id(second_home);
  // The ids decide nothing the test could write down beforehand, so the expected holders are put
  // in the state's own order. One that the state does not list drops out of the expectation.
  auto in_state_order = [&](std::vector<Holder> holders) {
    std::vector<Holder> out;
    for (const auto& d : state.devices()) {
      for (const auto& h : holders) {
        if (h.id == d.id) out.push_back(h);
      }
    }
    return out;
  };
  EXPECT_EQ(holders_in(state, home),
            in_state_order({{mirror, Role::mirror}, {other, Role::photo_home}}));
  // A Viewer is no holder itself, so asking on its behalf leaves nobody out and gives all three.
  EXPECT_EQ(holders_in(state, tf::TestFamily::id(family.viewer)),
            in_state_order(
                {{home, Role::photo_home}, {mirror, Role::mirror}, {other, Role::photo_home}}));

  // A removed Mirror holds nothing for the family any more.
  family.write(family.root, {tf::TestFamily::removal(mirror)});
  // The state is fetched again after the write instead of using the reference taken before the
  // removal.
  EXPECT_EQ(holders_in(family.whole().state(), home),
            (std::vector<Holder>{{other, Role::photo_home}}));
}

}  // namespace
}  // namespace lower_role_test
