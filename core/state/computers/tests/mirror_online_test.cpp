// A Mirror computer's engine beside a Photo home's with hundreds of photos,
// both on 127.0.0.1, as the page reads them: after the Mirror's first round
// both person folders agree under b3sum, both family records hold the
// Mirror's status entry (read by Python's cbor2), and this Mirror's state
// reads "up_to_date"; a home whose node goes down mid-pass leaves the
// Mirror waiting with the error, and once it is back the next pass asks
// only what had not arrived; and the home lists a Viewer that pulled its
// catalogue as online.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "forwarding_maker.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/computers/this_mirror.hpp"
#include "qor/state/engine/own_mirrors.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/transfer/replica/viewer.hpp"
#include "two_engines.hpp"

namespace qor_state::testing {
namespace {

namespace sc = qor_state::computers;
using qor_record::ids::DeviceId;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class MirrorOnline : public HomeAndMirror {
 protected:
  // b3sum of every file of Sam's folder under `root`, in name order.
  static qor_testkit::CommandResult b3sums(const fs::path& root) {
    return qor_testkit::run_command("cd " + quoted(root) +
                                    " && find Sam -type f -print0 | LC_ALL=C sort -z"
                                    " | xargs -0 b3sum");
  }

  // The bytes of the last status entry `of` wrote that `in` holds.
  static std::vector<std::uint8_t> status_entry(const qor_net::shared::SharedRecord& in,
                                                const DeviceId& of) {
    std::vector<std::uint8_t> out;
    in.read([&](const qor_record::record::FamilyRecord& record) {
      for (const auto& e : record.log(of)) {
        if (e.type() == 11) out.assign(e.bytes().begin(), e.bytes().end());
      }
    });
    return out;
  }

  // Python's cbor2 reads the entry as a type-11 entry whose body names the
  // Mirror by its 32-byte id (key 0), no drive (key 1) and keys 2 to 5.
  qor_testkit::CommandResult read_by_cbor2(const std::vector<std::uint8_t>& entry,
                                           const DeviceId& mirror_id, std::string_view name) {
    const auto file = dir.path() / (std::string(name) + ".cbor");
    qor_testkit::write_file(file, std::string(entry.begin(), entry.end()));
    const std::string check =
        "import cbor2,sys; e=cbor2.loads(open(sys.argv[1],'rb').read()); b=e[7]; "
        "ok = e[6] == 11 and b[0] == bytes.fromhex(sys.argv[2]) and 1 not in b "
        "and all(isinstance(b.get(k), int) for k in (2, 3, 4, 5)); "
        "print(b[3], b[4]); sys.exit(0 if ok else 1)";
    return qor_testkit::run_command("/usr/bin/python3 -c \"" + check + "\" " + quoted(file) + " " +
                                    qor_testkit::to_hex(mirror_id.bytes));
  }
};

TEST_F(MirrorOnline, hundreds_of_photos_arrive_byte_for_byte_and_both_records_hold_the_copy) {
  home_photos = 200;
  start_home();
  start_mirror();
  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  ASSERT_EQ(states.back(), "up_to_date");

  const auto at_home = b3sums(photos);
  ASSERT_EQ(at_home.status, 0) << at_home.err;
  EXPECT_EQ(std::ranges::count(at_home.out, '\n'), 200);
  const auto at_mirror = b3sums(mirror_photos);
  ASSERT_EQ(at_mirror.status, 0) << at_mirror.err;
  EXPECT_EQ(at_mirror.out, at_home.out);

  const auto id = TestFamily::id(f.mirror);
  std::uint64_t bytes = 0;
  for (int n = 0; n < home_photos; ++n) bytes += fs::file_size(photos / photo_rel(n));
  for (const auto& [in, name] : {std::pair{mirror_record, "mirror"}, std::pair{record, "home"}}) {
    const auto entry = status_entry(in, id);
    ASSERT_FALSE(entry.empty()) << "no status entry of the Mirror in the " << name << "'s record";
    const auto read = read_by_cbor2(entry, id, name);
    EXPECT_EQ(read.status, 0) << name << ": " << read.err;
    EXPECT_EQ(read.out, fmt::format("200 {}\n", bytes)) << name;
  }

  auto page = sc::this_mirror_state(*mirror);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at("state"), "up_to_date") << page->dump();
  EXPECT_EQ(page->at("first_copy"), false) << page->dump();
}

// The Photo home's replica sessions tell `seen` of each note that moves
// photo data, so that a test can take the home down in the middle of a pass.
class CountingMaker final : public ForwardingMaker {
 public:
  CountingMaker(std::shared_ptr<qor_state::online::HandlerMaker> inner,
                std::shared_ptr<std::atomic<int>> seen)
      : ForwardingMaker(std::move(inner)), seen_(std::move(seen)) {}

  std::shared_ptr<qor_net::node::SessionHandler> replica(
      qor_state::online::ReplicaInputs in) override {
    in.observer =
        std::make_shared<const std::function<void(const qor_state::online::ReplicaNote&)>>(
            [seen = seen_,
             next = std::move(in.observer)](const qor_state::online::ReplicaNote& note) {
              if (note.sign == qor_transfer::sleep_guard::ReplicaSign::transfer) ++*seen;
              if (next && *next) (*next)(note);
            });
    return ForwardingMaker::replica(std::move(in));
  }

 private:
  std::shared_ptr<std::atomic<int>> seen_;
};

TEST_F(MirrorOnline,
       a_home_gone_mid_pass_leaves_the_mirror_waiting_and_the_next_pass_asks_the_rest) {
  home_photos = 150;
  start_home();
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto counting = parts();
  counting.handlers = std::make_shared<CountingMaker>(counting.handlers, seen);
  stop_node();
  state->online().set_parts(counting);
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  start_mirror();

  // Down once some photos went: the endpoint closes with every connection.
  mirror_clock->advance(qor_roles::mirror::kMirrorFirstWait);
  // Bounded in real time: the pass crosses real sockets.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (*seen < 20 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(*seen, 20) << "the pass moved no photos";
  stop_node();
  ASSERT_TRUE(round_ends()) << "states told: " << ::testing::PrintToString(states);
  ASSERT_EQ(states.back(), "waiting");
  auto page = sc::this_mirror_state(*mirror);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at("state"), "waiting") << page->dump();
  EXPECT_TRUE(page->at("reason").is_string()) << page->dump();
  EXPECT_NE(page->at("reason"), "not_complete") << "the error of the pass is not shown";
  // The home closed its side with its node: no session counted as open, so
  // the page does not show the Mirror online for ever, and the contact kept.
  const auto seen_at_home = qor_state::online::own_mirrors(*state).entry(TestFamily::id(f.mirror));
  ASSERT_TRUE(seen_at_home.has_value());
  EXPECT_EQ(seen_at_home->sessions, 0U);
  EXPECT_EQ(seen_at_home->last_seen_ms, clock->wall_ms());

  const auto total = static_cast<std::uint64_t>(home_photos);
  std::uint64_t arrived = 0;
  for (int n = 0; n < home_photos; ++n) arrived += fs::exists(mirror_photos / photo_rel(n)) ? 1 : 0;
  ASSERT_LT(arrived, total) << "the pass ended before the home went";
  // Photos whose bytes came whole but were not yet put in place wait as
  // part files, which the next pass puts in place without asking.
  std::uint64_t parts = 0;
  const auto incoming = mirror->library()->paths().incoming;
  if (fs::exists(incoming)) {
    for (const auto& e : fs::recursive_directory_iterator(incoming)) parts += e.is_regular_file();
  }

  // Back on a port of its own, which the Mirror learns; the next round
  // starts 60 s after a pass that left work.
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  learn_addresses(mirror->installed_node()->node, *node(), TestFamily::id(f.home));
  mirror_clock->advance(qor_roles::mirror::kMirrorWorkLeftWait);
  ASSERT_TRUE(round_ends()) << "states told: " << ::testing::PrintToString(states);
  ASSERT_EQ(states.back(), "up_to_date");
  const auto report = qor_state::online::own_mirrors(*mirror).live().report;
  EXPECT_LE(report.asked, total - arrived) << "photos that had arrived were asked again";
  EXPECT_GE(report.asked + parts, total - arrived);
  EXPECT_EQ(report.copied, report.asked) << "already here: " << report.already_here;
  const auto at_home = b3sums(photos);
  ASSERT_EQ(at_home.status, 0) << at_home.err;
  EXPECT_EQ(b3sums(mirror_photos).out, at_home.out);
}

TEST_F(MirrorOnline, the_home_lists_a_viewer_that_pulled_its_catalogue_as_online) {
  start_home();
  start_viewer();
  auto before = sc::viewers_list(*state);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_EQ(before->at("items").size(), 1U) << before->dump();
  EXPECT_EQ(before->at("items")[0].at("state"), "unknown");

  // A catalogue pull as the Viewer's round makes it, from its own node,
  // while its role loop still waits for its first round.
  auto pull = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
    const auto from = viewer->installed_node()->node;
    auto dialling =
        qor_net::session::dial(*from.ctx(), TestFamily::id(f.home), qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return "dial: " + session.error().message();
    auto pulling = qor_transfer::replica::pull_catalogue_with(
        std::move(*session), *viewer->library(), mirror_clock,
        qor_transfer::replica::kSmallPreviewLimit, nullptr, false);
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return "pull: " + pulled.error().message();
    co_return std::nullopt;
  };
  const auto failed = run(pull());
  ASSERT_FALSE(failed.has_value()) << *failed;

  // The home counts the contact when the session closes on its side.
  nlohmann::json item;
  for (int i = 0; i < 3'000; ++i) {
    auto listed = sc::viewers_list(*state);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    item = listed->at("items")[0];
    if (item.at("last_seen_ms").is_number()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(heard_of("viewer.contact", "viewer_id", TestFamily::id(f.viewer)));
  EXPECT_EQ(item.at("id"), TestFamily::id(f.viewer).text());
  EXPECT_EQ(item.at("state"), "online") << item.dump();
  EXPECT_EQ(item.at("online"), true);
  EXPECT_EQ(item.at("last_seen_ms"), clock->wall_ms());
}

}  // namespace
}  // namespace qor_state::testing
