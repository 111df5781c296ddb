// Role words and the readings of the family record: statuses of every
// shape, the first-copy check on a real record, the Photo homes a Mirror
// pulls from, and the two readers of "role".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qor/cbor/value.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/mirror/roles.hpp"

namespace mirror_roles_test {
namespace {

using namespace qor_roles::mirror;
using nlohmann::json;
using qor_net::testfamily::TestFamily;
namespace tf = qor_net::testfamily;

// Each refusal gives this one body, whatever was wrong with the role. It is compared as parsed
// JSON, so key order and spacing do not matter.
const json kRoleError = json::parse(
    R"({"error": {"code": "validation_failed", "message": "role",
        "details": {"fields": [{"field": "role", "problem": "out_of_range"}]}}})");

json error_json(const ApiError& e) { return json::parse(e.body()); }

// All bytes of the id are the same, so two different fills give two different devices.
DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// A state holding one value under the device's status key.
qor_record::state::State state_with(const DeviceId& d, qor_cbor::Value v) {
  qor_record::state::State s;
  s.set(status_key(d), std::move(v), {});
  return s;
}

TEST(RecordedStatus, ReadsTheFirstThreeUnsignedItemsOnly) {
  using qor_cbor::Value;
  const DeviceId d = device(0x31);
  struct Case {
    const char* what;
    Value value;
    // Empty where the value must read as no status at all.
    std::optional<RecordedStatus> want;
  };
  // An array needs three unsigned numbers at its front: completion time, files and bytes. A fourth
  // item is ignored, and zeros are valid figures. One bad item refuses the whole status: the text
  // "86" is not converted, and -5 does not turn into 0 or a huge number.
  const Case cases[] = {
      {"four items", Value(qor_cbor::Array{Value(86u), Value(5u), Value(1000u), Value(7u)}),
       RecordedStatus{86, 5, 1000}},
      {"exactly three", Value(qor_cbor::Array{Value(1u), Value(0u), Value(0u)}),
       RecordedStatus{1, 0, 0}},
      {"two items", Value(qor_cbor::Array{Value(86u), Value(5u)}), std::nullopt},
      {"text first", Value(qor_cbor::Array{Value(std::string("86")), Value(5u), Value(1000u)}),
       std::nullopt},
      {"negative", Value(qor_cbor::Array{Value(1u), Value(std::int64_t{-5}), Value(1u)}),
       std::nullopt},
      {"not an array", Value(86u), std::nullopt},
      {"a map", Value(qor_cbor::Map{}.with(0, 86u)), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorded_status(state_with(d, c.value), d), c.want) << c.what;
    // The same state asked for another device gives nothing, since the key holds the device's id.
    EXPECT_EQ(recorded_status(state_with(d, c.value), device(0x32)), std::nullopt) << c.what;
  }
  EXPECT_EQ(recorded_status(qor_record::state::State{}, d), std::nullopt);
}

TEST(FirstCopyCheck, TrueUntilTheRecordFoldsTheMirrorsStatus) {
  TestFamily fam;
  const DeviceId home = TestFamily::id(fam.home), mirror = TestFamily::id(fam.mirror);
  SharedRecord record(fam.record_for(home));
  // The check is built once, before the status arrives, and the same object answers true here and
  // false further down. It must look at the record at each call instead of keeping its first
  // answer.
  const auto check = first_copy_check(record);
  EXPECT_TRUE((*check)(mirror));
  EXPECT_EQ(recorded_status(record, mirror), std::nullopt);

  qor_record::body::ComputerMirrorStatus st;
  st.device = mirror;
  st.complete_ms = 86;
  st.files = 5;
  st.bytes = 1000;
  // Writing makes the Mirror's entries, but the Photo home's record learns of them only through
  // receive below, which takes them as plain bytes.
  const auto written = fam.write(fam.mirror, {st.item()});
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& e : written) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
  record.receive(mirror, bytes, mirror, fam.clock->wall_ms());

  EXPECT_FALSE((*check)(mirror));
  // The status item's three figures come back unchanged after the way through the record.
  EXPECT_EQ(recorded_status(record, mirror), (RecordedStatus{86, 5, 1000}));
  // Another computer still makes its first copy.
  EXPECT_TRUE((*check)(TestFamily::id(fam.viewer)));
}

TEST(PhotoHomes, OtherCurrentPhotoHomesOnlyInListOrder) {
  TestFamily fam;
  const DeviceId home = TestFamily::id(fam.home), mirror = TestFamily::id(fam.mirror);
  const auto second = tf::key(0x06), former = tf::key(0x07);
  // Two more Photo homes join and one is removed again, which leaves the first home and the second
  // as current ones.
  fam.write(fam.root, {fam.device_added(fam.root, second, tf::kPhotoHome),
                       fam.device_added(fam.root, former, tf::kPhotoHome)});
  fam.write(fam.root, {TestFamily::removal(TestFamily::id(former))});
  const auto& state = fam.whole().state();

  std::vector<DeviceId> want;
  // The expected order is taken from the state's own device list, so the test holds whatever order
  // the ids come in. The removed home is left out by name of its id, not by a flag.
  for (const auto& d : state.devices()) {
    if (d.id == home || d.id == TestFamily::id(second)) want.push_back(d.id);
  }
  std::vector<DeviceId> got;
  for (const auto& [id, name] : photo_homes(state, mirror)) got.push_back(id);
  EXPECT_EQ(got, want);

  // On a Photo home the list never holds itself.
  got.clear();
  // Asked from the first home itself, only the second is left: a computer does not pull from
  // itself.
  for (const auto& [id, name] : photo_homes(state, home)) got.push_back(id);
  EXPECT_EQ(got, std::vector<DeviceId>{TestFamily::id(second)});
}

TEST(ParseRole, ExactWordsOnly) {
  EXPECT_EQ(parse_role(json{{"role", "photo_home"}}), Role::photo_home);
  EXPECT_EQ(parse_role(json{{"role", "mirror"}}), Role::mirror);
  EXPECT_EQ(parse_role(json{{"role", "viewer"}}), Role::viewer);
  // Case and spaces count, and a number, null, a missing key and a body that is an array are
  // refused like an unknown word. "phone" is a role elsewhere but not one a computer can be given
  // here.
  const json refused[] = {json{{"role", "Viewer"}}, json{{"role", "viewer "}},
                          json{{"role", 3}},        json{{"role", nullptr}},
                          json::object(),           json{{"other", "viewer"}},
                          json::array({"viewer"}),  json{{"role", "phone"}}};
  for (const auto& body : refused) {
    auto r = parse_role(body);
    ASSERT_FALSE(r) << body.dump();
    // A refusal is a returned error with status 422. Bodies of the wrong shape must not throw out
    // of the parser.
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(error_json(r.error()), kRoleError) << body.dump();
  }
}

// Builds a pairing with just the two fields the role depends on. In these tests kind 1 is a phone
// and kind 2 a computer.
qor_net::pairing::PairingStatus pairing_of(std::uint64_t kind,
                                           std::optional<std::uint64_t> proposed) {
  qor_net::pairing::PairingStatus p;
  // device is optional and must be filled before its fields are set.
  p.device.emplace();
  p.device->kind = kind;
  p.device->proposed_role = proposed;
  return p;
}

TEST(ConfirmedRole, WordsOnlyForComputersElseTheProposedRole) {
  const auto phone = pairing_of(1, std::nullopt);
  const auto computer = pairing_of(2, 2);
  using R = std::optional<Role>;
  struct Case {
    const char* what;
    json body;
    std::optional<qor_net::pairing::PairingStatus> pairing;
    // Two layers: an empty outer value means the request is refused, while R() means it is
    // accepted and names no role. Merging them would make a phone's normal confirmation look like
    // an error.
    std::optional<R> want;  // none: the 422
  };
  // A word is accepted from computers alone; for a phone, or with no pairing, even a valid one is
  // refused. Without a word a computer gets the role it proposed: 2 gives Mirror, 4 gives phone, 9
  // gives none. The number 3 is not a word, so here it falls back to the proposal, while
  // parse_role refuses it. A phone's proposed 3 is ignored.
  const Case cases[] = {
      {"phone with a word", json{{"role", "viewer"}}, phone, std::nullopt},
      {"no pairing with a word", json{{"role", "viewer"}}, std::nullopt, std::nullopt},
      {"computer with a word", json{{"role", "viewer"}}, computer, R(Role::viewer)},
      {"computer with a bad word", json{{"role", "Mirror"}}, computer, std::nullopt},
      {"computer without role", json::object(), computer, R(Role::mirror)},
      {"computer with a number", json{{"role", 3}}, computer, R(Role::mirror)},
      {"computer that proposed none", json::object(), pairing_of(2, std::nullopt), R()},
      {"computer that proposed 9", json::object(), pairing_of(2, 9), R()},
      {"computer that proposed a phone", json::object(), pairing_of(2, 4), R(Role::phone)},
      {"phone without role", json::object(), pairing_of(1, 3), R()},
      {"no pairing, no role", json::object(), std::nullopt, R()},
  };
  for (const auto& c : cases) {
    auto r = confirmed_role(c.body, c.pairing);
    if (!c.want) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(error_json(r.error()), kRoleError) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      // Both sides are still optional here, so an accepted request without a role must match R().
      EXPECT_EQ(*r, *c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace mirror_roles_test
