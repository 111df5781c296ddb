// The file pass of a pull against a serving side the test plays on
// 127.0.0.1: what it asks, how each answer counts, the stored messages it
// sends back, how it ends, and what the pass_end says.

#include "qor/transfer/replica/files.hpp"

#include <source_location>

#include "qor/testkit/log_capture.hpp"
#include "receive_fixture.hpp"

namespace replica_test {
namespace {

using PassResult = std::expected<PullReport, PullError>;

// The pass runs as a task on the pair's loop while the test plays the serving side on its own
// thread; next_message, reply and finished each turn that loop. A test goes start, next_message
// for the need list, the files or refusals, next_message for each stored message and the pass_end,
// close_sender, finished.
class FilesTest : public ReceiveTest {
 protected:
  // A test that stopped at a failed assertion can leave its pass running. The pass works on *lib
  // and the pair's loop, so it is aborted before the base class's own teardown.
  void TearDown() override {
    if (pass.valid() && !pass.is_finished()) pass.abort();
    ReceiveTest::TearDown();
  }

  // Starts the pass on the pulling side's session.
  void start(std::vector<WantedPart> parts, PullOptions options = {}) {
    // The silence test counts lines with size(), so lines logged before this pass must not be
    // there.
    log.clear();
    // The callback holds the shared counter itself and not the fixture, so it stays valid for as
    // long as the pass keeps it.
    auto calls = progress_calls;
    Progress progress = std::make_shared<const std::function<void(const PullReport&)>>(
        [calls](const PullReport&) { ++*calls; });
    // The session moves into the pass, and the fixture's empty shell is dropped below. The report
    // starts from PullReport{}, so the counts in finished() are this pass's alone; 77 comes back
    // as listed_ms in the pass_end.
    pass = qor_async::spawn(pair.ioc.get_executor(),
                            run_files(std::move(*pair.puller), std::move(options), std::move(parts),
                                      PullReport{}, *lib, pair.pclock, {}, progress, 77));
    pair.puller.reset();
  }
  // The pulling side's next message, as the serving side reads it.
  Map next_message(std::source_location where = std::source_location::current()) {
    // Both an error and an empty result throw, so that a test never reads a message that is not
    // there. The caller's source location is handed on to pair.run.
    auto r = pair.run(pair.home->recv(), 30s, where);
    if (!r || !*r) throw std::runtime_error("no message from the pulling side");
    return **r;
  }
  void reply(const Map& m, std::source_location where = std::source_location::current()) {
    // An ASSERT here leaves only this helper: the test is marked failed but goes on with its next
    // line.
    auto r = pair.run(pair.home->send(m), 30s, where);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The serving side says goodbye, so that the pass's close wait ends.
  void close_sender() {
    pair.run(qor_net::session::Session::close(std::move(*pair.home), ErrorCode::from_code(0)));
    pair.home.reset();
  }
  PassResult finished() {
    // This limit is real time, apart from the pass's own clock, which a test may advance by
    // minutes at once.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!pass.is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
    // wait_blocking comes only after the pass has ended. This thread also turns the loop, so
    // blocking on an unfinished pass would keep it from ever finishing.
    if (!pass.is_finished()) throw std::runtime_error("the pass did not end");
    auto r = pass.wait_blocking();
    // Two layers of result: a task that broke down throws here, while a PullError of the pass
    // itself is returned for the test to look at.
    if (!r) throw std::runtime_error("the pass failed: " + r.error().message());
    return std::move(*r);
  }
  // Offset 0 asks for the part from its first byte, as when nothing of it has arrived.
  static WantedPart part(const ReplicaItem& it, std::uint64_t kind = part_kind::original) {
    return WantedPart{it, kind, 0};
  }
  // A message of another kind fails the EXPECT, and value() throws if the map cannot be read as a
  // pass_end.
  static rm::PassEnd pass_end_of(const Map& m) {
    EXPECT_EQ(type_of(m), rm::kind::pass_end);
    return rm::PassEnd::from_map(m).value();
  }
  static rm::Stored stored_of(const Map& m) {
    EXPECT_EQ(type_of(m), rm::kind::stored);
    return rm::Stored::from_map(m).value();
  }

  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_");
  std::shared_ptr<std::atomic<int>> progress_calls = std::make_shared<std::atomic<int>>(0);
  qor_async::JoinHandle<PassResult> pass;
};

// The first message is already the pass_end: no need list goes out for an empty list, and progress
// is never called.
TEST_F(FilesTest, AnEmptyListAsksNothingAndEndsComplete) {
  start({});
  const auto end = pass_end_of(next_message());
  EXPECT_TRUE(end.complete);
  EXPECT_EQ(end.listed_ms, 77u);
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(0));
  close_sender();
  auto r = finished();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(*progress_calls, 0);
}

// Three parts are settled in turn, A by its bytes, the preview by its bytes and B by a refusal;
// the pass ends by itself with the last of them.
TEST_F(FilesTest, EachAskedPartCountsOnceAndEachStoredOneIsToldAtOnce) {
  const std::string a = photo_bytes(1), b = photo_bytes(2);
  const auto it_a = want(a);
  const auto it_b = want(b, part_kind::original, "Anna/Phone/2024/05/IMG_2.jpg");
  const std::string preview(1000, 'p');
  // A named twice: asked once all the same.
  start({part(it_a), part(it_b), part(it_a, part_kind::large_preview), part(it_a)});
  // Four parts were given and three are asked, in the order they were first named.
  const auto need = rm::Need::from_map(next_message()).value();
  ASSERT_EQ(need.items.size(), 3u);
  EXPECT_EQ(need.items[0], (rm::NeedItem{it_a.hash, part_kind::original, 0}));
  EXPECT_EQ(need.items[1], (rm::NeedItem{it_b.hash, part_kind::original, 0}));
  EXPECT_EQ(need.items[2], (rm::NeedItem{it_a.hash, part_kind::large_preview, 0}));

  send(header(it_a, part_kind::original, 0, it_a.size), a);
  // Read while the preview and B are still open, so the stored message cannot have waited for the
  // end of the pass.
  auto stored = stored_of(next_message());
  EXPECT_EQ(stored.entries, (std::vector<rm::StoredEntry>{{it_a.hash, part_kind::original}}));
  EXPECT_EQ(stored.copy, rm::copy_kind::own_library);

  // Not asked (any more): ignored, whatever they say.
  reply(rm::FileFailed::of(it_a.hash, part_kind::original, 41).to_map());
  // A hash that was never asked, then one that is no hash at all, then A's bytes a second time:
  // none may end the pass or settle a part. An answer to any of them would turn up in place of the
  // messages expected below.
  reply(rm::FileFailed::of(hash_n(9), part_kind::original, 41).to_map());
  reply(Map{}.with(0u, rm::kind::file_failed).with(1u, "not a hash"));
  send(header(it_a, part_kind::original, 0, it_a.size), a);

  // A stored large preview is told but counted nowhere.
  send(header(it_a, part_kind::large_preview, 0, preview.size()), preview);
  stored = stored_of(next_message());
  EXPECT_EQ(stored.entries, (std::vector<rm::StoredEntry>{{it_a.hash, part_kind::large_preview}}));

  // The sender could not send B.
  reply(rm::FileFailed::of(it_b.hash, part_kind::original, 41).to_map());
  const auto end = pass_end_of(next_message());
  EXPECT_FALSE(end.complete);
  // Only B is missing, since A and the preview were stored.
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(1));
  close_sender();
  auto r = finished();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->copied, 1u);
  // A's size alone: the preview's 1000 bytes are not added.
  EXPECT_EQ(r->copied_bytes, it_a.size);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_EQ(r->small_previews, 0u);
  EXPECT_FALSE(r->complete);
  EXPECT_FALSE(r->relayed);
  // One call for each settled part: A stored, the preview stored, B refused. The ignored messages
  // made none.
  EXPECT_EQ(*progress_calls, 3);
  EXPECT_TRUE(qor_testkit::read_file(library / it_a.rel_path) == a);
}

// The pass measures silence by pclock, so the three minutes are stepped over and not waited for.
TEST_F(FilesTest, AFileStillArrivingAfterThreeSilentMinutesEndsThePassIncomplete) {
  const std::string a = photo_bytes(3, 2 * kMiB);
  const auto it = want(a);
  start({part(it)});
  (void)next_message();  // the need list; the silence counts from before it
  // Most of the file, and then nothing: bytes in flight are no arrival.
  auto [i, tx] =
      open_raw(*qor_net::frame::encode_frame(header(it, part_kind::original, 0, it.size).to_map()));
  (void)tx.try_send(a.substr(0, a.size() / 2));
  // Real time for the first half, 1 MiB of 2, to get across while pclock stands still; the pass
  // must still be waiting.
  pair.pump(200ms);
  EXPECT_FALSE(pass.is_finished());
  pair.pclock->advance(kPassSilence);
  const auto end = pass_end_of(next_message());
  EXPECT_FALSE(end.complete);
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(1));
  EXPECT_EQ(log.with_message("replica pass: nothing arrived for 3 minutes").size(), 1u);
  close_sender();
  auto r = finished();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->complete);
  // The file is missing but not failed: the sender never said that it could not send it.
  EXPECT_EQ(r->failed, 0u);
  (void)i;
}

TEST_F(FilesTest, TheSendersGoodbyeEndsThePassIncomplete) {
  const auto it = want(photo_bytes(4));
  start({part(it)});
  (void)next_message();
  // The clock is not moved here, so the goodbye alone ends the pass, and the pass_end is still
  // sent in answer.
  reply(qor_net::msg::Bye{}.to_map());
  const auto end = pass_end_of(next_message());
  EXPECT_FALSE(end.complete);
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(1));
  close_sender();
  auto r = finished();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->complete);
}

TEST_F(FilesTest, ADeclinedPhotoCountsNothingAndAFailedFirstCopyNotesARelayedPath) {
  const std::string a = photo_bytes(5), b = photo_bytes(6);
  const auto it_a = want(a);
  const auto it_b = want(b, part_kind::original, "Anna/Phone/2024/05/IMG_6.jpg");
  // A was deleted here: the library declines it.
  delete_here(it_a.hash, it_a.size);
  // The pass is given A all the same, so this test meets the refusal when A's bytes are sent and
  // not when the list is made.
  put_photo(photo_row(it_a.hash, it_a.size, library_test::ix::photo_status::kDeletedHere));
  PullOptions options;
  // With the default options a refused file leaves relayed false, as the test of the asked parts
  // shows. Here the pass is a first copy and the probe answers relayed whatever it is given.
  options.first_copy = true;
  options.path_probe = std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
      [](const DeviceId&, PathClass) { return PathClass::relayed; });
  start({part(it_a), part(it_b)}, std::move(options));
  (void)next_message();  // the need list
  send(header(it_a, part_kind::original, 0, it_a.size), a);
  reply(rm::FileFailed::of(it_b.hash, part_kind::original, 41).to_map());
  // No stored message for A: the pass_end comes next.
  const auto end = pass_end_of(next_message());
  EXPECT_FALSE(end.complete);
  // B alone: a declined photo is not missing, and below it counts neither as copied, already here
  // nor failed.
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(1));
  close_sender();
  auto r = finished();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->copied, 0u);
  EXPECT_EQ(r->already_here, 0u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_TRUE(r->relayed);
  // The declined A still makes a progress call, as does the refused B.
  EXPECT_EQ(*progress_calls, 2);
  EXPECT_FALSE(fs::exists(library / it_a.rel_path));
}

TEST_F(FilesTest, ManyFilesArrivingAtOnceAreEachAnswered) {
  // Receptions end while further streams are being accepted: no stream
  // may be lost between the two.
  std::vector<WantedPart> parts;
  std::vector<std::string> bodies;
  for (std::uint32_t i = 0; i < 24; ++i) {
    bodies.push_back(photo_bytes(100 + i));
    parts.push_back(part(want(bodies.back(), part_kind::original,
                              "Anna/Phone/2024/05/IMG_" + std::to_string(100 + i) + ".jpg")));
  }
  // start takes the list by value, so this copy stays for the sending loop below.
  start(parts);
  (void)next_message();  // the need list
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // All 24 are sent before any answer is read, so receptions overlap.
    send(header(parts[i].item, part_kind::original, 0, parts[i].item.size), bodies[i]);
  }
  // Only the number of stored messages is checked, not their order, as receptions may end in any
  // order. With one answer too few, the pass_end would be read here and fail stored_of.
  for (std::size_t i = 0; i < parts.size(); ++i) (void)stored_of(next_message());
  const auto end = pass_end_of(next_message());
  EXPECT_TRUE(end.complete);
  close_sender();
  auto r = finished();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->copied, parts.size());
  EXPECT_TRUE(r->complete);
}

}  // namespace
}  // namespace replica_test
