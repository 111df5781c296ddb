/*
 * Checks DeletedHere, a map from a photo's hash to the record of its deletion that is stored as a
 * JSON document. Some tests build the list through insert and save it, others plant hand-written
 * text and load it, so both directions are covered apart from each other. The helpers produce
 * predictable hashes and records for this. Tests on the fixture start with a fresh library folder
 * in which no such document exists yet.
 */
#include "qor/library/qordir/deleted_here.hpp"
#include "fixture.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

// All bytes are equal, so hashes differ whenever the fills do and sort in the order of their
// fills.
Hash32 hash(std::uint8_t fill) {
  Hash32 h;
  h.bytes.fill(fill);
  return h;
}

// The size also goes into the path, so photos of different sizes differ in both members. Leaving
// out the source gives a record bound to no device.
DeletedPhoto photo(std::uint64_t size, std::optional<std::string> source = std::nullopt) {
  return DeletedPhoto{size, "Anna/Phone/2026/06/IMG_" + std::to_string(size) + ".JPG",
                      1'780'000'000'000, std::move(source)};
}

// Takes the hash as text so that malformed ones can be written as well. The extra text lands just
// before the closing brace and has to bring its own leading comma.
std::string record(const std::string& hash_text, std::uint64_t size, const char* extra = "") {
  return R"({"hash": ")" + hash_text + R"(", "size": )" + std::to_string(size) +
         R"(, "path": "a.jpg", "decided_ms": 7)" + extra + "}";
}

}  // namespace

TEST_F(QordirTest, DeletedHereLoadsEmpty) {
  // No file has been written at this point: a missing document is an empty list and not an error.
  EXPECT_TRUE(DeletedHere::load(paths.deleted_here).value().records().empty());
  write_file(paths.deleted_here, R"({"v": 1})");
  EXPECT_TRUE(DeletedHere::load(paths.deleted_here).value().records().empty());
  write_file(paths.deleted_here, R"({"v": 1, "photos": []})");
  EXPECT_TRUE(DeletedHere::load(paths.deleted_here).value().records().empty());
}

TEST_F(QordirTest, DeletedHereLaterDuplicateWinsAndBadHashesAreDropped) {
  const std::string h = hash(0xab).text();
  // Sizes 1 and 3 share the valid hash, the hash of size 2 is one character short, and that of
  // size 4 starts with zz. One record is left, the one of size 3.
  write_file(paths.deleted_here, R"({"v": 1, "photos": [)" + record(h, 1) + ", " +
                                     record(h.substr(1), 2) + ", " + record(h, 3) + ", " +
                                     record("zz" + h.substr(2), 4) + "]}");
  auto list = DeletedHere::load(paths.deleted_here);
  ASSERT_TRUE(list.has_value()) << list.error().debug();
  ASSERT_EQ(list->records().size(), 1u);
  EXPECT_EQ(list->records().at(hash(0xab)).size, 3u);
  // A dropped record must not leave its size behind for the size look-up.
  EXPECT_FALSE(list->has_size(2));

  ASSERT_TRUE(list->save(paths.deleted_here, sfs).has_value());
  const std::string text = read_file(paths.deleted_here);
  // The shortened hash is also the tail of the full one, so finding it proves nothing by itself.
  // The match has to start exactly one character into the full hash.
  EXPECT_EQ(text.find(h.substr(1) + "\""), text.find(h) + 1);  // only inside the one full hash
  EXPECT_EQ(text.find("zz"), std::string::npos);
  EXPECT_EQ(DeletedHere::load(paths.deleted_here).value().records().size(), 1u);
}

TEST_F(QordirTest, DeletedHereSavesInHashOrder) {
  DeletedHere list;
  // Inserted out of order on purpose. The fills 0x90 and 0xff would sort before 0x05 if bytes were
  // compared as signed values.
  for (std::uint8_t b : {0x90, 0x05, 0xff, 0x41}) list.insert(hash(b), photo(b, device(b).text()));
  ASSERT_TRUE(list.save(paths.deleted_here, sfs).has_value());
  const auto value = read_json<nlohmann::json>(paths.deleted_here).value().value();
  std::vector<std::string> order;
  // Object members are sorted by name on parsing, but an array keeps its order, so this reads the
  // order of the file.
  for (const auto& p : value["photos"]) order.push_back(p["hash"]);
  EXPECT_EQ(order, (std::vector<std::string>{hash(0x05).text(), hash(0x41).text(),
                                             hash(0x90).text(), hash(0xff).text()}));
  EXPECT_EQ(DeletedHere::load(paths.deleted_here).value().records(), list.records());
}

TEST_F(QordirTest, DeletedHereWithoutSourceConcernsEveryDevice) {
  DeletedHere list;
  list.insert(hash(1), photo(10, device(1).text()));
  list.insert(hash(2), photo(20));
  list.insert(hash(3), photo(30, device(3).text()));
  ASSERT_TRUE(list.save(paths.deleted_here, sfs).has_value());
  const std::string text = read_file(paths.deleted_here);
  EXPECT_EQ(text.find("null"), std::string::npos);
  const auto value = read_json<nlohmann::json>(paths.deleted_here).value().value();
  // Index 1 is hash(2), the record without a source, because saving sorts by hash. The member is
  // absent, not null.
  EXPECT_FALSE(value["photos"][1].contains("source"));

  const std::vector<DeviceId> none;
  const std::vector<DeviceId> one{device(1)};
  const std::vector<DeviceId> both{device(3), device(1)};
  const std::vector<DeviceId> stranger{device(9)};
  // With no devices given, just the record without a source is returned.
  EXPECT_EQ(list.not_kept_for(none), (std::vector<Hash32>{hash(2)}));
  EXPECT_EQ(list.not_kept_for(one), (std::vector<Hash32>{hash(1), hash(2)}));
  // The devices are passed as 3, 1 and the result still comes in hash order.
  EXPECT_EQ(list.not_kept_for(both), (std::vector<Hash32>{hash(1), hash(2), hash(3)}));
  EXPECT_EQ(list.not_kept_for(stranger), (std::vector<Hash32>{hash(2)}));
}

TEST(DeletedHere, MapOperations) {
  DeletedHere list;
  EXPECT_FALSE(list.has_size(0));
  list.insert(hash(1), photo(1024));
  EXPECT_TRUE(list.has_size(1024));
  EXPECT_FALSE(list.has_size(1023));
  EXPECT_TRUE(list.contains(hash(1)));
  EXPECT_EQ(list.remove(hash(2)), std::nullopt);
  EXPECT_EQ(list.records().size(), 1u);
  // Inserting under a known hash replaces the record: the list keeps one entry, and the removal
  // below returns size 5, not 1024.
  list.insert(hash(1), photo(5));
  EXPECT_EQ(list.records().size(), 1u);
  EXPECT_EQ(list.remove(hash(1)), photo(5));
  EXPECT_FALSE(list.contains(hash(1)));
}

TEST_F(QordirTest, DeletedHereRecordsOfTheWrongKindFailTheLoad) {
  const std::string h = hash(1).text();
  // A value of the wrong kind fails the whole load, unlike a malformed hash text, which costs only
  // its own record. A null photos member is refused although a missing one means an empty list,
  // and the last case lacks the path.
  for (const std::string& photos :
       {std::string(R"("photos": {})"), std::string(R"("photos": null)"),
        std::string(R"("photos": [1])"), R"("photos": [)" + record(h, 1, R"(, "source": 5)") + "]",
        std::string(R"("photos": [{"hash": ")") + h +
            R"(", "size": -1, "path": "a", "decided_ms": 1}])",
        std::string(R"("photos": [{"hash": ")") + h + R"(", "size": 1, "decided_ms": 1}])"}) {
    SCOPED_TRACE(photos);
    write_file(paths.deleted_here, R"({"v": 1, )" + photos + "}");
    auto r = DeletedHere::load(paths.deleted_here);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "JSON file: holds a value of the wrong kind (line 0, column 0)");
  }
}
