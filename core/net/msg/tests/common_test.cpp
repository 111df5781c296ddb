// The common messages: their keys on the wire, the order in which a reader
// meets faults, the limits, and round trips through a frame.

#include <gtest/gtest.h>

#include <string>

#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "samples.hpp"

namespace qor_net::msg {
namespace {

using qor_cbor::Array;
using qor_cbor::Value;
using testing::full_error;
using testing::full_hello;
using testing::full_welcome;

// The outcome of decoding `m` as `type`: "ok", "none" or the error's text.
std::string decoded(std::uint64_t type, const Map& m) {
  // The result has two layers: the outer one fails on a faulty message, and the inner optional is
  // empty when the type is not a common message.
  auto r = Common::decode(type, m);
  if (!r) return r.error().message();
  return *r ? "ok" : "none";
}

Array reports(std::size_t n) {
  // A default report is valid, so a list of n copies can fail only by its length.
  FailureReport r;
  return Array(n, Value(r.to_map()));
}

TEST(MessageType, IsKeyZeroAsAnUnsignedInteger) {
  EXPECT_EQ(message_type(Map{}.with(0, 4)), 4u);
  // Absent, text and negative values at key 0 all give the same error, and a value at key 1 does
  // not stand in for it.
  for (const Map& m : {Map{}, Map{}.with(0, "1"), Map{}.with(0, -1), Map{}.with(1, 1)}) {
    auto t = message_type(m);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "no message type (key 0)");
  }
}

TEST(Common, TypesOtherThanOneToFourAreNotCommonMessages) {
  for (std::uint64_t type : {0u, 5u, 16u, 9999u}) {
    // The body is a valid Hello, so "none" comes from the type argument alone; the 1 at the map's
    // own key 0 is not consulted.
    EXPECT_EQ(decoded(type, full_hello().to_map()), "none") << type;
  }
}

TEST(Common, EveryMessageRoundTripsThroughAFrame) {
  for (const Common& c : testing::sample_messages()) {
    const Map m = c.to_map();
    auto bytes = frame::encode_frame(m);
    ASSERT_TRUE(bytes);
    // decode_body takes the body alone, so the four bytes the frame has in front of it are cut
    // off.
    auto body = frame::decode_body(std::span(*bytes).subspan(4));
    ASSERT_TRUE(body);
    auto type = message_type(*body);
    ASSERT_TRUE(type);
    auto back = Common::decode(*type, *body);
    ASSERT_TRUE(back) << back.error() << " in " << m;
    // Must hold before the double dereference below, which goes through the result and then
    // through the optional.
    ASSERT_TRUE(back->has_value());
    EXPECT_TRUE(**back == c) << m;
  }
}

TEST(Common, WritersLeaveOutEmptyOptionalFieldsButAlwaysWriteRequiredLists) {
  const Map hello = testing::minimal_hello().to_map();
  std::vector<std::uint64_t> keys;
  for (const auto& [k, v] : hello) keys.push_back(*k.as_uint());
  // Keys 9, 11, 12 and 14 to 18 belong to optional fields and are absent from a minimal Hello.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 13}));
  // The feature list is empty but still written, since a reader requires key 8.
  EXPECT_EQ(hello.get_u(8)->as_array()->size(), 0u);

  const Map welcome = Welcome{}.to_map();
  keys.clear();
  for (const auto& [k, v] : welcome) keys.push_back(*k.as_uint());
  // Of a default Welcome's lists, the required ones at keys 2 and 11 appear empty, while the
  // optional ones at 7 and 12 are left out.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 9, 10, 11}));

  Hello full = full_hello();
  // The 19 entries are key 0 and keys 1 to 18.
  EXPECT_EQ(full.to_map().size(), 19u);
  // The flag is written only when true, so clearing it removes key 17 instead of storing false
  // there.
  full.config_flag = false;
  EXPECT_EQ(full.to_map().get_u(17), nullptr);
}

TEST(Error, DetailsAreWrittenAsOneNestedMap) {
  ErrorMsg e(codes::ErrorCode::unknown_message, true);
  e.details = Map{}.with(5, 22);
  const Map m = e.to_map();
  // The error code is at key 1 and the constructor's second argument at key 2. The detail with key
  // 5 stays inside the map at key 7 and so cannot collide with a top-level key.
  EXPECT_EQ(m, Map{}.with(0, 3).with(1, 1).with(2, true).with(7, Map{}.with(5, 22)));
  EXPECT_EQ(m.get_u(5), nullptr);
}

TEST(Hello, FaultsAndLimits) {
  struct Case {
    const char* what;
    Map map;
    std::string expected;
  };
  const Map base = full_hello().to_map();
  // Gives a changed copy and leaves base as it was, so the cases do not affect each other.
  auto with = [&](std::uint64_t key, Value v) { return base.with(key, std::move(v)); };
  auto without = [&](std::uint64_t key) {
    // remove changes the map in place, hence the copy.
    Map m = base;
    m.remove(key);
    return m;
  };
  // Each of these three reports has one fault: an id one byte short, a count of the wrong type, or
  // a required key taken out. The reader reports each as a wrong type at key 14, not by the key
  // inside the report.
  Map bad_id = FailureReport{}.to_map().with(1, Bytes(31, 0));
  Map text_count = FailureReport{}.to_map().with(2, "3");
  Map no_last = FailureReport{}.to_map();
  no_last.remove(3);

  // Limits are tested in pairs, at the limit and one past it: 20 reports decode, 21 give "key 14
  // is above its limit". The last three cases have two or more faults each and fix which one is
  // reported, so changing the order of reads in Hello::from_map breaks them.
  const Case cases[] = {
      {"complete", base, "ok"},
      {"no clock", without(13), "required key 13 is missing"},
      {"20 reports", with(14, reports(20)), "ok"},
      {"21 reports", with(14, reports(21)), "key 14 is above its limit"},
      {"31-byte report id", with(14, Array{Value(bad_id)}), "key 14 has a value of the wrong type"},
      {"report count a text", with(14, Array{Value(text_count)}),
       "key 14 has a value of the wrong type"},
      {"report without key 3", with(14, Array{Value(no_last)}),
       "key 14 has a value of the wrong type"},
      {"report not a map", with(14, Array{Value(1)}), "key 14 has a value of the wrong type"},
      {"name 1024 bytes", with(3, std::string(1024, 'n')), "ok"},
      {"name 1025 bytes", with(3, std::string(1025, 'n')), "key 3 is above its limit"},
      {"64 features", with(8, Array(64, Value("f"))), "ok"},
      {"65 features", with(8, Array(65, Value("f"))), "key 8 is above its limit"},
      {"16 addresses", with(11, Array(16, Value("a"))), "ok"},
      {"17 addresses", with(11, Array(17, Value("a"))), "key 11 is above its limit"},
      {"64 certificates", with(10, Array(64, Value(Bytes{}))), "ok"},
      {"65 certificates", with(10, Array(65, Value(Bytes{}))), "key 10 is above its limit"},
      {"65 extra items", with(15, Array(65, Value(Bytes{}))), "key 15 is above its limit"},
      {"family of 15 bytes", with(7, Bytes(15, 0)), "key 7 has a value of the wrong type"},
      {"digest of 31 bytes", with(12, Bytes(31, 0)), "key 12 has a value of the wrong type"},
      {"unknown keys 25 and 40", with(25, "x").with(40, Map{}).with(19, -5), "ok"},
      // Faults are met in a fixed order: the reports first, then keys 1 up.
      {"reports before everything", Map{}.with(0, 1).with(14, reports(21)),
       "key 14 is above its limit"},
      {"then key 1", Map{}.with(0, 1).with(3, std::string(2000, 'n')), "required key 1 is missing"},
      {"name before features", with(3, 5).with(8, 5), "key 3 has a value of the wrong type"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(1, c.map), c.expected) << c.what;
}

TEST(Welcome, FaultsAndLimits) {
  const Map base = full_welcome().to_map();
  // Shows that the unchanged map decodes, so each failure below is due to the one key that was
  // replaced.
  EXPECT_EQ(decoded(2, base), "ok");
  EXPECT_EQ(decoded(2, base.with(2, Array(65, Value("f")))), "key 2 is above its limit");
  EXPECT_EQ(decoded(2, base.with(3, std::string(1025, 'n'))), "key 3 is above its limit");
  EXPECT_EQ(decoded(2, base.with(7, Array(17, Value("a")))), "key 7 is above its limit");
  EXPECT_EQ(decoded(2, base.with(11, Array(65, Value(Bytes{})))), "key 11 is above its limit");
  EXPECT_EQ(decoded(2, base.with(12, Array(65, Value(Bytes{})))), "key 12 is above its limit");
  // One byte over; the digest must be exactly 32 bytes, and a wrong length counts as a wrong type,
  // not as a limit.
  EXPECT_EQ(decoded(2, base.with(8, Bytes(33, 0))), "key 8 has a value of the wrong type");
  // Unknown keys are ignored here even below 32, unlike in the pairing messages, which refuse
  // them.
  EXPECT_EQ(decoded(2, base.with(14, true).with(31, 1)), "ok");
}

TEST(Error, FaultsAndLimits) {
  const Map base = full_error().to_map();
  EXPECT_EQ(decoded(3, base), "ok");
  // The subject at key 6 may be a text of up to 1024 bytes or a byte string of exactly 32. A value
  // that fits neither form is a wrong type, so even a text that is merely too long does not give
  // the limit error.
  EXPECT_EQ(decoded(3, base.with(6, std::string(1024, 's'))), "ok");
  EXPECT_EQ(decoded(3, base.with(6, std::string(1025, 's'))),
            "key 6 has a value of the wrong type");
  EXPECT_EQ(decoded(3, base.with(6, Bytes(32, 1))), "ok");
  EXPECT_EQ(decoded(3, base.with(6, Bytes(31, 1))), "key 6 has a value of the wrong type");
  EXPECT_EQ(decoded(3, base.with(6, 7)), "key 6 has a value of the wrong type");
  EXPECT_EQ(decoded(3, base.with(3, std::string(256, 'm'))), "ok");
  // The message text has a limit of its own, 256 bytes, well below the 1024 of other texts.
  EXPECT_EQ(decoded(3, base.with(3, std::string(257, 'm'))), "key 3 is above its limit");
  EXPECT_EQ(decoded(3, base.with(7, Array{})), "key 7 has a value of the wrong type");
  // The subject is read first, before even the code.
  EXPECT_EQ(decoded(3, Map{}.with(0, 3).with(6, true)), "key 6 has a value of the wrong type");
  // With the subject absent, the code at key 1 is the next fault met; once it is present, as in
  // the next line, key 2 is.
  EXPECT_EQ(decoded(3, Map{}.with(0, 3).with(2, true)), "required key 1 is missing");
  EXPECT_EQ(decoded(3, Map{}.with(0, 3).with(1, 2)), "required key 2 is missing");

  // A code without a name of its own is not a fault: 77 is kept as it came and only its name falls
  // back to "other", so a peer may send codes this side does not know.
  auto e = ErrorMsg::from_map(base.with(1, 77));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, codes::ErrorCode::from_code(77));
  EXPECT_EQ(e->code.name(), "other");
}

TEST(Bye, FaultsAndLimits) {
  EXPECT_EQ(decoded(4, Map{}.with(0, 4).with(1, 0)), "ok");
  // Key 2 is optional, but once present it must have the right type.
  EXPECT_EQ(decoded(4, Map{}.with(0, 4).with(1, 0).with(2, "x")),
            "key 2 has a value of the wrong type");
  EXPECT_EQ(decoded(4, Map{}.with(0, 4)), "required key 1 is missing");
  // Key 3 is unknown to Bye and is passed over.
  EXPECT_EQ(decoded(4, Map{}.with(0, 4).with(1, 12).with(3, "ignored")), "ok");
}

// Every key a reader knows refuses a value of a kind no reader accepts,
// naming that key; every required key is missed by name.
TEST(Common, AWrongTypeAtEveryKeyAndEveryMissingRequiredKey) {
  struct Message {
    std::uint64_t type;
    Map full;
    // The highest key the reader knows; the loop below replaces every key from 1 up to it.
    std::uint64_t last_key;
    std::vector<std::uint64_t> required;
  };
  Bye bye;
  // Sets the optional field so that this map is as full as the others.
  bye.extra = 3;
  const Message messages[] = {
      {1, full_hello().to_map(), 18, {1, 2, 3, 4, 5, 6, 7, 8, 10, 13}},
      {2, full_welcome().to_map(), 13, {1, 2, 3, 4, 5, 9, 10, 11}},
      {3, full_error().to_map(), 7, {1, 2}},
      {4, bye.to_map(), 2, {1}},
  };
  for (const Message& msg : messages) {
    for (std::uint64_t key = 1; key <= msg.last_key; ++key) {
      // The rest of the map stays valid, so the error can name only the replaced key, whatever the
      // order of reads. For a Hello with -1 at key 3, the text is "key 3 has a value of the wrong
      // type".
      EXPECT_EQ(decoded(msg.type, msg.full.with(key, -1)),
                "key " + std::to_string(key) + " has a value of the wrong type")
          << "type " << msg.type << " key " << key;
    }
    for (std::uint64_t key : msg.required) {
      // A fresh copy for each key keeps the other required keys in place; with two missing, only
      // the first one read would be reported.
      Map m = msg.full;
      m.remove(key);
      EXPECT_EQ(decoded(msg.type, m), "required key " + std::to_string(key) + " is missing")
          << "type " << msg.type;
    }
  }
}

}  // namespace
}  // namespace qor_net::msg
