/*
 * Checks the sidecar format in both directions: the JSON text written from a PartMeta and what
 * read_sidecar accepts back. Written text is compared literally, so key order and layout are part
 * of what is tested. The rest deals with damaged input, which must give no value, and with the
 * rule that decides whether two offers mean the same item. The cases start from one minimal record
 * and change a single thing, so a failure points at that change.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qor/library/incoming/part_meta.hpp"

namespace {

using namespace qor_library::incoming;

// Fills the fields a sidecar cannot do without and leaves the optional ones unset.
PartMeta minimal() {
  PartMeta m;
  m.transfer = "tabcdefghijklmnopqrstuvwxyz";
  m.purpose = "backup";
  m.source = "dsender";
  m.file_name = "IMG_0001.HEIC";
  m.expected_size = 1234;
  m.kind = "original";
  m.created_ms = 100;
  m.updated_ms = 200;
  return m;
}

// ordered_json keeps the keys in the order they were added; the plain json type would sort them by
// name and the literal comparison below would fail.
std::string dump(const PartMeta& m) { return nlohmann::ordered_json(m).dump(2) + "\n"; }

TEST(PartMeta, AbsentOptionalsAreLeftOutAndReadBackEqual) {
  const std::string text = dump(minimal());
  EXPECT_EQ(text, R"({
  "v": 1,
  "transfer": "tabcdefghijklmnopqrstuvwxyz",
  "purpose": "backup",
  "source": "dsender",
  "file_name": "IMG_0001.HEIC",
  "expected_size": 1234,
  "kind": "original",
  "created_ms": 100,
  "updated_ms": 200
}
)");
  EXPECT_EQ(read_sidecar(text), minimal());
}

TEST(PartMeta, EveryKeyInOrderAndAnEmptyCaptureKept) {
  PartMeta m = minimal();
  m.source_item = "item-1";
  // Negative on purpose: a modified time before 1970 has to survive the round trip.
  m.source_modified_ms = -5;
  m.source_version = "3";
  m.expected_hash = std::string(64, 'a');
  m.person = "pperson";
  m.capture = PartCapture{1700000000000, -300, 1700000000001};
  nlohmann::ordered_json j(m);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "transfer", "purpose", "source", "source_item",
                                            "source_modified_ms", "source_version", "file_name",
                                            "expected_size", "expected_hash", "kind", "person",
                                            "capture", "created_ms", "updated_ms"}));
  EXPECT_EQ(j["capture"].dump(),
            R"({"taken_ms":1700000000000,"offset_min":-300,"file_mtime_ms":1700000000001})");
  EXPECT_EQ(read_sidecar(j.dump()), m);

  // A capture with nothing in it is written as {} and comes back as present but empty, which
  // differs from a record that has no capture at all.
  m.capture = PartCapture{};
  EXPECT_EQ(nlohmann::ordered_json(m)["capture"].dump(), "{}");
  auto back = read_sidecar(dump(m));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->capture.has_value());
  EXPECT_EQ(*back->capture, PartCapture{});
}

TEST(PartMeta, TheArrayFormIsReadToo) {
  // The same fifteen values by position, in the key order checked above, with null where an
  // optional one is absent. Leaving a null out would shift the values after it.
  const std::string text =
      R"([1,"tabcdefghijklmnopqrstuvwxyz","backup","dsender",null,null,null,"IMG_0001.HEIC",1234,null,)"
      R"("original",null,null,100,200])";
  EXPECT_EQ(read_sidecar(text), minimal());
  // A version other than 1 is refused in this form too, and so is an array that ends before the
  // required values.
  EXPECT_FALSE(
      read_sidecar(R"([2,"t","backup","d",null,null,null,"f",1,null,"original",null,null,1,2])"));
  EXPECT_FALSE(read_sidecar(R"([1,"t","backup"])"));
}

TEST(PartMeta, DamagedSidecarsAreRefusedNeverACrash) {
  const std::string good = nlohmann::ordered_json(minimal()).dump();
  // The value is parsed as JSON before it goes in, so its quotes decide the type: 1 becomes a
  // number and "1" a text.
  auto with = [&](const std::string& key, const std::string& value) {
    auto j = nlohmann::ordered_json::parse(good);
    j[key] = nlohmann::ordered_json::parse(value);
    return j.dump();
  };
  auto without = [&](const std::string& key) {
    auto j = nlohmann::ordered_json::parse(good);
    j.erase(key);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The numbers lie one past what the field can hold: 2^64 for the size, 2^63 for the modified
  // time and 2^31 for the offset. For the key given twice, substr(7) skips the opening {"v":1, of
  // the good text so that it can be replaced by one with two v keys. A parser that silently kept
  // the last of two equal keys would let both of those cases pass.
  const Case refused[] = {
      {"not JSON", "not json"},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 3)},
      {"a number", "1"},
      {"v 2", with("v", "2")},
      {"no v", without("v")},
      {"v as text", with("v", R"("1")")},
      {"v negative", with("v", "-1")},
      {"v as 1.0", with("v", "1.0")},
      {"no updated_ms", without("updated_ms")},
      {"no kind", without("kind")},
      {"size as text", with("expected_size", R"("1234")")},
      {"size negative", with("expected_size", "-1")},
      {"size past 64 bits", with("expected_size", "18446744073709551616")},
      {"modified past 63 bits", with("source_modified_ms", "9223372036854775808")},
      {"offset past 32 bits", with("capture", R"({"offset_min":2147483648})")},
      {"capture not an object", with("capture", "[1,2,3,4]")},
      {"person a number", with("person", "5")},
      {"a key twice", R"({"v":1,"v":1,)" + good.substr(7)},
      {"updated_ms twice", good.substr(0, good.size() - 1) + R"(,"updated_ms":3})"},
      {"trailing bytes", good + "x"},
      {"a NUL after", good + std::string(1, '\0') + "x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_sidecar(c.text));
  }
  // Built by hand: the writer cannot repeat a key.
  EXPECT_FALSE(
      read_sidecar(R"({"v":1,"transfer":"t","purpose":"b","source":"d","file_name":"f",)"
                   R"("expected_size":1,"kind":"original","capture":{"taken_ms":1,"taken_ms":2},)"
                   R"("created_ms":1,"updated_ms":1})"));

  // Differences that do not matter: an extra key is skipped, null means the same as an absent
  // optional, and white space around the object is allowed. The result must equal the minimal
  // record.
  const Case taken[] = {
      {"an unknown key", with("extra", R"({"nested":[1,2]})")},
      {"null hash", with("expected_hash", "null")},
      {"CRLF and blanks", "\r\n  " + good + "\r\n"},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_sidecar(c.text), minimal());
  }
}

TEST(PartMeta, CaptureOffsetsNoPlaceHasReadAsUnknown) {
  // The limit is 840 minutes, or 14 hours, in both directions and inclusive: 840 is kept and 841
  // is not.
  for (const auto& [offset, kept] :
       {std::pair{840, true}, {-840, true}, {841, false}, {-841, false}, {100000, false}}) {
    PartMeta m = minimal();
    m.capture = PartCapture{5, offset, 6};
    auto back = read_sidecar(dump(m));
    // An impossible offset does not make the sidecar unreadable; just the offset is dropped, and
    // both times next to it stay.
    ASSERT_TRUE(back) << offset;
    EXPECT_EQ(back->capture->offset_min.has_value(), kept) << offset;
    EXPECT_EQ(back->capture->taken_ms, 5);
    EXPECT_EQ(back->capture->file_mtime_ms, 6);
  }
}

TEST(PartMeta, SameItem) {
  const PartMeta base = minimal();
  struct Case {
    const char* name;
    void (*change)(PartMeta&);
    bool same;
  };
  // The first five changes describe the item without identifying it, so a resume survives them. A
  // hash known to one side alone says nothing against the other. The remaining changes each mean
  // other content or another origin.
  const Case cases[] = {
      {"file name", [](PartMeta& m) { m.file_name = "other.jpg"; }, true},
      {"person", [](PartMeta& m) { m.person = "p2"; }, true},
      {"capture", [](PartMeta& m) { m.capture = PartCapture{}; }, true},
      {"times", [](PartMeta& m) { m.created_ms = m.updated_ms = 9; }, true},
      {"hash on one side", [](PartMeta& m) { m.expected_hash = std::string(64, 'b'); }, true},
      {"source modified", [](PartMeta& m) { m.source_modified_ms = 1; }, false},
      {"size", [](PartMeta& m) { m.expected_size += 1; }, false},
      {"kind", [](PartMeta& m) { m.kind = "preview_320"; }, false},
      {"source item", [](PartMeta& m) { m.source_item = "x"; }, false},
      {"source version", [](PartMeta& m) { m.source_version = "2"; }, false},
      {"purpose", [](PartMeta& m) { m.purpose = "carry"; }, false},
      {"source", [](PartMeta& m) { m.source = "dother"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    PartMeta offered = base;
    c.change(offered);
    EXPECT_EQ(PartMeta::same_item(base, offered), c.same) << c.name;
  }
  // Once both sides name a hash, the two must agree, even if everything else is equal.
  PartMeta a = base, b = base;
  a.expected_hash = std::string(64, 'a');
  b.expected_hash = std::string(64, 'b');
  EXPECT_FALSE(PartMeta::same_item(a, b));
}

}  // namespace
