// A Photo home's real library, scanned from its person folders, pulled
// whole into a Mirror's: every file arrives byte for byte under its own
// name (spaces, letters beyond ASCII, deep folders, a video), both indexes
// list the same files, a pass in step asks for nothing, and a pass whose
// connection is cut in the middle of a large file takes it up again from
// what had arrived.

#include <fmt/format.h>

#include <algorithm>

#include "pass_fixture.hpp"
#include "qor/async/runtime.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/lossy_relay.hpp"
#include "qor/transfer/replica/compare.hpp"
#include "scan_fixture.hpp"

namespace replica_test {
namespace {

namespace folders = qor_library::owners;

class PullDrill : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    // Ahead of the real clock, so that the files the test writes count as
    // settled for the home's scan.
    home_clock->set_wall_ms(library_test::real_now_ms() + 20 * 60 * 1000);
    fs::create_directories(home_paths.root);
    ASSERT_TRUE(
        sfs.write_json(home_paths.family_json, library_test::family_of(library_test::device(9)))
            .has_value());
  }
  void TearDown() override {
    PassTest::TearDown();
    home.reset();
  }

  // Writes the files and opens the home's library with a scan of them.
  void make_home(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, bytes] : files) {
      const fs::path p = home_folder / rel;
      fs::create_directories(p.parent_path());
      qor_testkit::write_file(p, bytes);
    }
    qor_library::core::LibraryConfig c = config();
    c.photo_folder = home_folder;
    c.clock = home_clock;
    c.device = library_test::device(9);
    c.seams.warm_readers = false;
    folders::FolderInputs in;
    const std::vector<std::uint8_t> key(32, 0);
    in.persons = {{library_test::person_of(7), "Anna", {1, 0, key}},
                  {library_test::person_of(8), "Ben", {1, 0, key}}};
    auto opened = Library::open_with(std::move(c), in, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    home.emplace(std::move(opened->library));
    auto scanned = home->scan(qor_library::scan::Scope::all());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().debug();
    ASSERT_FALSE(home->rebuilding());
  }

  // The home's library served on a fresh connection.
  void serve_home() {
    if (serving.valid()) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!serving.is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
      ASSERT_TRUE(serving.is_finished()) << "the last serving session did not end";
    }
    events.clear();
    pair.connect(kMirrorCode);
    auto obs = std::make_shared<const std::function<void(const ReplicaEvent&)>>(
        [this](const ReplicaEvent& e) { events.push_back(e); });
    const auto h = ReplicaHandler(role::photo_home, *home, pair.clock).with_observer(obs);
    serving = qor_async::spawn(pair.ioc.get_executor(), h.serve(std::move(*pair.home)));
    pair.home.reset();
  }
  PassResult pull_home() {
    serve_home();
    start(mirror_options());
    return finished();
  }

  // "b3sum" of every file below the folder but the app's own, by name.
  static std::string sums(const fs::path& folder) {
    const auto r = qor_testkit::run_command(
        "cd '" + folder.string() +
        "' && find . -type f ! -path './.qor/*' -print0 | LC_ALL=C sort -z | xargs -0 b3sum");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The files an index lists with a hash, by the sqlite3 tool.
  static std::string listed(const Library& l) {
    return library_test::sqlite3_lines(
        l.index_path(),
        "SELECT rel_path, hex(hash), size FROM files WHERE hash IS NOT NULL AND gone_since_ms IS "
        "NULL ORDER BY rel_path");
  }
  // Part files still waiting in the Mirror's incoming folder.
  std::vector<fs::path> part_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(paths.incoming, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".part") out.push_back(it->path());
    }
    return out;
  }

  std::shared_ptr<qor_clock::ManualClock> home_clock = qor_clock::ManualClock::shared();
  fs::path home_folder = dir.path() / "HomePhotos";
  qor_library::qordir::QorPaths home_paths{home_folder};
  std::optional<Library> home;
};

// The puller dials the home through a relay that loses 5% of the datagrams
// each way and delays every other one by 40 ms.
class LossyPullDrill : public PullDrill {
 protected:
  void SetUp() override {
    PullDrill::SetUp();
    relay.emplace(pair.home_ep->local_addrs().at(0).port(), 5, 40ms, 7);
    pair.dial_to =
        std::vector{qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), relay->port())};
  }
  void TearDown() override {
    PullDrill::TearDown();
    relay.reset();
  }
  std::optional<qor_testkit::LossyUdpRelay> relay;
};

// The Mirror as a process of its own pulling from the home's node in the
// test's process, killed with SIGKILL in the middle of a file and started
// again.
class KilledPullDrill : public PullDrill {
 protected:
  void TearDown() override {
    if (node) (void)rt.spawn(node->shutdown_within(10s)).wait_blocking();
    node.reset();
    PullDrill::TearDown();
  }
  // Starts the home's node serving its library; its port.
  std::uint16_t serve_home_node() {
    const auto clock = qor_clock::SystemClock::shared();
    auto handler = std::make_shared<ReplicaHandler>(role::photo_home, *home, clock);
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::replica, handler}};
    auto started =
        rt
            .spawn(qor_net::node::Node::start_with(
                qor_net::testfamily::loopback_node("Photo home"), std::move(handlers), f.home_keys,
                qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, clock))
            .wait_blocking();
    if (!started || !*started) throw std::runtime_error("the home's node did not start");
    node.emplace(std::move(**started));
    return node->bound_addrs().at(0).port();
  }
  // The Mirror's process; given a size, killed once a part file holds more.
  qor_testkit::CommandResult run_host(std::uint16_t port,
                                      std::optional<std::uintmax_t> die_past = std::nullopt) {
    return qor_testkit::run_command("'" + qor_testing::path("QOR_REPLICA_PULL_HOST") + "' '" +
                                    mirror_folder.string() + "' " + std::to_string(port) +
                                    (die_past ? " " + std::to_string(*die_past) : std::string()));
  }
  std::vector<fs::path> parts_of_mirror() const {
    std::vector<fs::path> out;
    std::error_code ec;
    const qor_library::qordir::QorPaths mirror_paths{mirror_folder};
    for (auto it = fs::recursive_directory_iterator(mirror_paths.incoming, ec);
         !ec && it != fs::end(it); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".part") out.push_back(it->path());
    }
    return out;
  }

  using TestFamily = qor_net::testfamily::TestFamily;
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  std::optional<qor_net::node::Node> node;
  fs::path mirror_folder = dir.path() / "KilledMirror";
};

// A QuickTime file's first box and a body of its own.
std::string movie_bytes(std::uint32_t seed, std::size_t size) {
  std::string b(
      "\0\0\0\x14"
      "ftypqt  \0\0\0\0qt  ",
      20);
  b.reserve(size);
  for (std::size_t i = b.size(); i < size; ++i)
    b.push_back(static_cast<char>((i * 131 + i / 7 + seed) & 0xff));
  return b;
}

// Names a phone, a camera and a person would give, in folders of their own.
std::vector<std::pair<std::string, std::string>> family_tree() {
  std::vector<std::pair<std::string, std::string>> files = {
      {"Anna/Phone/2024/05/IMG 0001.jpg", photo_bytes(1)},
      {"Anna/Ferien in Österreich/Été 2023/Zoë am See.jpg", photo_bytes(2, 40'000)},
      {"Anna/Ferien in Österreich/Été 2023/Zoë am See (2).jpg", photo_bytes(3)},
      {"Ben/日本/桜の木.jpg", photo_bytes(4)},
      {"Ben/a/b/c/d/e/f/deep down.jpg", photo_bytes(5)},
      {"Ben/Camera/2019/12/clip one.mov", movie_bytes(1, 3 << 20)},
  };
  for (std::uint32_t n = 0; n < 24; ++n) {
    files.emplace_back(
        fmt::format("Anna/Phone/{}/{:02}/IMG_{:04}.jpg", 2019 + n % 6, 1 + n % 12, n),
        photo_bytes(100 + n, 1000 + 97 * n));
  }
  return files;
}

TEST_F(PullDrill, EveryFileArrivesByteForByteAndAPassInStepAsksNothing) {
  const auto files = family_tree();
  make_home(files);

  auto first = pull_home();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->complete);
  EXPECT_EQ(first->asked, files.size());
  EXPECT_EQ(first->copied, files.size());
  EXPECT_EQ(first->failed, 0u);

  const auto at_home = sums(home_folder);
  EXPECT_EQ(std::count(at_home.begin(), at_home.end(), '\n'),
            static_cast<std::ptrdiff_t>(files.size()));
  EXPECT_EQ(sums(library), at_home);
  const auto diff = qor_testkit::run_command("diff -r --exclude=.qor '" + home_folder.string() +
                                             "' '" + library.string() + "'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(listed(*lib), listed(*home));
  EXPECT_TRUE(part_files().empty());

  auto second = pull_home();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->asked, 0u);
  const auto lines = asking();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("originals"), "0");
  EXPECT_EQ(lines[0].fields.at("files"), "0");
  for (const auto& p : seen_of<event::Progress>()) EXPECT_EQ(p.counters.listed_files, 0u);
}

TEST_F(PullDrill, APassCutInTheMiddleOfAFileTakesItUpFromWhatArrived) {
  auto files = family_tree();
  files.resize(4);
  const std::string big_rel = "Ben/Camera/2020/01/long clip.mov";
  const std::string big = movie_bytes(2, 16 << 20);
  files.emplace_back(big_rel, big);
  make_home(files);

  auto items = LibraryReplicaSource(*home).replica_items();
  ASSERT_TRUE(items) << items.error().debug();
  const auto big_hash = qor_record::crypto::blake3_256(big);
  const auto listed_big = std::find_if(items->begin(), items->end(),
                                       [&](const ReplicaItem& it) { return it.hash == big_hash; });
  ASSERT_NE(listed_big, items->end());
  const fs::path big_part = part_file(*listed_big, part_kind::original);

  serve_home();
  start(mirror_options());
  // The loop runs one handler at a time on this thread, so the cut falls
  // right after the first bytes of the large file reach its part file.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (size_of(big_part) == 0 && !pass.is_finished() &&
         std::chrono::steady_clock::now() < until) {
    pair.ioc.run_one_for(2ms);
  }
  ASSERT_GT(size_of(big_part), 0u) << "no part of the large file arrived before the pass ended";
  pair.pconn->close(0, "");
  auto cut = finished();
  if (cut) {
    EXPECT_FALSE(cut->complete);
  }
  // The file's writer may still be putting bytes it had queued into the
  // part file after the pass ended; a next pass waits for it before it
  // lists what it lacks, and so does this check.
  pair.run(settle_old_writers(*items, lib->incoming(), pair.home_ep->id(), pair.pclock));

  // What arrived is kept, and asked for again from its end.
  auto wanted = wanted_list(*items, *lib, pair.home_ep->id());
  ASSERT_TRUE(wanted) << wanted.error().debug();
  const auto w = std::find_if(wanted->begin(), wanted->end(), [&](const WantedPart& p) {
    return p.item.hash == big_hash && p.kind == part_kind::original;
  });
  ASSERT_NE(w, wanted->end());
  EXPECT_GT(w->offset, 0u);
  EXPECT_LT(w->offset, big.size());
  EXPECT_EQ(w->offset, size_of(big_part));

  auto again = pull_home();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->complete);
  EXPECT_EQ(sums(library), sums(home_folder));
  EXPECT_TRUE(qor_testkit::read_file(library / big_rel) == big);
  EXPECT_TRUE(part_files().empty());
}

TEST_F(LossyPullDrill, OverALinkThatLosesAndDelaysPacketsThePullEndsByteForByte) {
  auto files = family_tree();
  std::erase_if(files, [](const auto& f) { return f.first.ends_with(".mov"); });
  make_home(files);

  auto first = pull_home();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->complete);
  EXPECT_EQ(first->copied, files.size());
  EXPECT_EQ(sums(library), sums(home_folder));
  EXPECT_EQ(listed(*lib), listed(*home));
  EXPECT_TRUE(part_files().empty());
  EXPECT_GT(relay->lost(), 0u);
}

TEST_F(KilledPullDrill, AMirrorKilledInTheMiddleOfAFileTakesItUpFromItsPart) {
  auto files = family_tree();
  files.resize(3);
  const std::string big = movie_bytes(3, 12 << 20);
  files.emplace_back("Ben/Camera/2021/07/summer evening.mov", big);
  make_home(files);
  const auto port = serve_home_node();

  // Only the large file's part grows past 1 MiB.
  const auto killed = run_host(port, 1 << 20);
  EXPECT_NE(killed.status, 0);
  EXPECT_EQ(killed.out, "") << killed.err;

  // The killed Mirror's library, opened between its two runs: what arrived
  // of the large file is kept and asked for again from its end.
  {
    auto c = config();
    c.photo_folder = mirror_folder;
    c.device = TestFamily::id(f.mirror);
    auto opened = Library::open_with(std::move(c), {}, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    auto items = LibraryReplicaSource(*home).replica_items();
    ASSERT_TRUE(items) << items.error().debug();
    auto wanted = wanted_list(*items, opened->library, TestFamily::id(f.home));
    ASSERT_TRUE(wanted) << wanted.error().debug();
    const auto big_hash = qor_record::crypto::blake3_256(big);
    const auto w = std::find_if(wanted->begin(), wanted->end(), [&](const WantedPart& p) {
      return p.item.hash == big_hash && p.kind == part_kind::original;
    });
    ASSERT_NE(w, wanted->end());
    EXPECT_GT(w->offset, 1u << 20);
    EXPECT_LT(w->offset, big.size());
    std::vector<std::uintmax_t> sizes;
    for (const auto& p : parts_of_mirror()) sizes.push_back(fs::file_size(p));
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), w->offset), sizes.end())
        << "no part file holds the " << w->offset << " bytes asked from";
  }

  const auto again = run_host(port);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "complete\n") << again.err;
  EXPECT_EQ(sums(mirror_folder), sums(home_folder));
  EXPECT_TRUE(parts_of_mirror().empty());
}

}  // namespace
}  // namespace replica_test
