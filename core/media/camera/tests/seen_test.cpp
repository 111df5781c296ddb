/*
 * Tests the record that links a card item to the hash of its content, first in memory and then in
 * its JSON form. Items are noted and looked up through a key made of folder, name, size and time,
 * and a round trip through JSON must keep every entry. Damaged documents are refused as a whole,
 * while a damaged hash costs only its own entry.
 */
#include <gtest/gtest.h>

#include "qor/media/camera/seen.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_media::camera {
namespace {

using qor_record::ids::Hash32;

Hash32 hash_byte(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

CardItem photo(std::string folder, std::uint64_t size = 100,
               std::optional<std::int64_t> ms = 1'700'000'000'000) {
  // Initializers run in the order written, so path is built from folder before folder is moved
  // from; swapping the two would leave the path without its folder.
  return {.modified_ms = ms,
          .path = "/m/" + folder + "/IMG_0001.JPG",
          .name = "IMG_0001.JPG",
          .folder = std::move(folder),
          .size = size};
}

TEST(Seen, KeysFollowFolderNameSizeAndTime) {
  Seen seen;
  const auto a = photo("DCIM/100CANON");
  const auto b = photo("DCIM/101CANON");
  EXPECT_EQ(item_key(a), "DCIM/100CANON/IMG_0001.JPG|100|1700000000000");
  seen.note(a, hash_byte(1));
  seen.note(b, hash_byte(2));
  EXPECT_EQ(seen.items().size(), 2u);
  EXPECT_EQ(seen.hash_of(a), hash_byte(1));
  EXPECT_EQ(seen.hash_of(b), hash_byte(2));
  // One byte more or one millisecond later makes it a different item.
  EXPECT_FALSE(seen.hash_of(photo("DCIM/100CANON", 101)));
  EXPECT_FALSE(seen.hash_of(photo("DCIM/100CANON", 100, 1'700'000'000'001)));

  // A size of 0 or a missing time gives no key, so noting such an item changes nothing.
  for (const auto& keyless : {photo("DCIM", 0), photo("DCIM", 5, std::nullopt)}) {
    EXPECT_FALSE(item_key(keyless));
    seen.note(keyless, hash_byte(3));
    EXPECT_FALSE(seen.hash_of(keyless));
  }
  EXPECT_EQ(seen.items().size(), 2u);

  const auto again = Seen::from_json(seen.to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->items(), seen.items());
  EXPECT_NE(seen.to_json().find("\n  \"items\": {"), std::string::npos);
}

TEST(Seen, ReadsTheStoredForm) {
  // Unknown members are ignored, and an "items" nested inside one of them does not count.
  for (const char* empty : {"{}", R"({"items":{},"x":1})", R"({"x":{"items":{"a":"b"}}})"}) {
    const auto s = Seen::from_json(empty);
    ASSERT_TRUE(s) << empty;
    EXPECT_TRUE(s->empty()) << empty;
  }
  for (const char* bad : {R"({"items":{},"items":{}})", "[]", "", "{", R"({"items":[]})"}) {
    const auto s = Seen::from_json(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().code(), "invalid_input");
  }

  const auto item = photo("DCIM");
  const std::string key = *item_key(item);
  const std::string good(64, 'a');
  // The value goes in as raw JSON, so callers add the quotes themselves and can also pass 7 or
  // null.
  const auto with = [&](const std::string& value) {
    return Seen::from_json(R"({"items":{")" + key + R"(":)" + value + "}}");
  };
  EXPECT_EQ(with('"' + good + '"')->hash_of(item), Hash32::from_str(good).value());
  // Upper-case hex digits give the same hash as lower-case ones.
  EXPECT_EQ(with('"' + std::string(64, 'A') + '"')->hash_of(item), Hash32::from_str(good).value());
  for (const std::string& not_hash :
       {'"' + std::string(63, 'a') + '"', '"' + std::string(65, 'a') + '"',
        '"' + std::string(62, 'a') + " aa\"", '"' + std::string(63, 'a') + "g\"", std::string("7"),
        std::string("null")}) {
    const auto s = with(not_hash);
    ASSERT_TRUE(s) << not_hash;
    EXPECT_FALSE(s->hash_of(item)) << not_hash;
  }
}

}  // namespace
}  // namespace qor_media::camera
