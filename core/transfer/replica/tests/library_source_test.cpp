// The serving session over a real library in a temporary folder: a stored
// photo is listed, sent whole and confirmed as held.

#include "qor/record/formats/crypto.hpp"
#include "serve_fixture.hpp"
#include "store_fixture.hpp"

namespace replica_test {
namespace {

class LibrarySourceTest : public library_test::StoreTest {};

// Plays the viewer by hand: it sends one request as a map, then reads the reply before the next
// goes out, so each pair.next() belongs to the request just above it. Everything runs on this
// thread through the pair's io_context.
TEST_F(LibrarySourceTest, AStoredPhotoIsListedSentAndHeld) {
  const std::string bytes = library_test::jpeg_bytes(3, 96);
  // The capture time 1'700'000'000'000 ms is 14 November 2023 in UTC. That is why the list request
  // further down asks for the bucket of 2023, month 11; another time here needs another key there.
  auto stored = library_test::stored(
      lib->store(part(bytes, "IMG_1.jpg", std::nullopt, taken(1'700'000'000'000))));
  const Hash32 hash = qor_record::crypto::blake3_256(bytes);

  SessionPair pair{clock};
  pair.connect(kViewerCode);
  auto serving =
      qor_async::spawn(pair.ioc.get_executor(),
                       ReplicaHandler(role::photo_home, *lib, clock).serve(std::move(*pair.home)));
  pair.home.reset();
  rm::ReplicaStart start;
  start.scope = rm::scope::kept_albums;
  pair.send(start.to_map());
  ASSERT_EQ(type_of(*pair.next()), rm::kind::replica_accept);

  rm::ListRequest req;
  req.keys = {qor_library::replica::BucketKey{{}, 2023, 11}};
  pair.send(req.to_map());
  auto page = rm::ListPage::from_map(*pair.next());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].hash, hash);
  EXPECT_EQ(page->items[0].rel_path, stored.rel_path);
  EXPECT_EQ(page->items[0].size, bytes.size());

  rm::Need need;
  need.items = {{hash, 1, 0}};
  pair.send(need.to_map());
  GotFile f = pair.take_file();
  EXPECT_EQ(f.bytes, bytes);
  EXPECT_EQ(f.header.path, stored.rel_path);
  EXPECT_EQ(type_of(*pair.next()), rm::kind::file_done);

  rm::ConfirmQuery q;
  // One hash that is stored and one that is not, so an answer that puts both on the same side
  // fails.
  q.hashes = {hash, hash_n(4)};
  pair.send(q.to_map());
  auto a = rm::ConfirmAnswer::from_map(*pair.next());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->held, (std::vector<Hash32>{hash}));
  EXPECT_EQ(a->not_held, (std::vector<Hash32>{hash_n(4)}));
  // The Bye lets serve() end; the loop then runs the io_context in 2 ms slices until the coroutine
  // has finished.
  pair.send(qor_net::msg::Bye{}.to_map());
  while (!serving.is_finished()) pair.ioc.run_for(2ms);
}

}  // namespace
}  // namespace replica_test
