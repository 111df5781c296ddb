// The pairing session operations over the scripted node and a real family
// record.

#include <gtest/gtest.h>

#include <string>

#include "qor/library/names/names.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/devices/pairing_json.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "test_engine.hpp"

namespace qor_state::devices {
namespace {

using nlohmann::json;
using qor_net::testfamily::TestFamily;
using Kind = PairingError::Kind;

// The 64-bit type matters, since sizes such as 1000 * kGiB do not fit in 32 bits.
constexpr std::uint64_t kGiB = 1ull << 30;

// Takes a result of any value type, as the operations return different ones. A failed ASSERT_FALSE
// returns from this helper only, so the calling test goes on with its next line.
void expect_error(const auto& r, int status, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), status);
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

// An empty free_bytes means that the device did not tell its free space, which is a different case
// from zero bytes. The default proposal, code 3, is the Viewer role.
JoiningDevice computer(std::optional<std::uint64_t> free_bytes, std::uint64_t proposed = 3) {
  JoiningDevice d;
  d.kind = 2;
  d.platform = 5;
  d.device_name = "Desk";
  d.suggested_folder = "Desk";
  d.free_bytes = free_bytes;
  d.proposed_role = proposed;
  d.device.bytes.fill(0x77);
  return d;
}

// The model is the input that matters for finding persons with the same phone, and it may be
// missing.
JoiningDevice phone(std::optional<std::string> model) {
  JoiningDevice d;
  d.kind = 1;
  d.platform = 2;
  d.device_name = "Anna's phone";
  d.suggested_folder = "Phone";
  d.model = std::move(model);
  d.device.bytes.fill(0x78);
  return d;
}

// Reads the QR code back the way a camera would: the SVG is drawn to a PNG, and zbarimg prints the
// text it finds there. Its output ends in a line break, which is stripped so that the result can
// be compared with the link.
std::string decode_qr(const std::string& svg) {
  qor_testkit::TempDir dir("qor-pairing");
  qor_testkit::write_file(dir.path() / "c.svg", svg);
  const auto png = (dir.path() / "c.png").string();
  qor_testkit::run_command("rsvg-convert -o '" + png + "' '" + (dir.path() / "c.svg").string() +
                           "'");
  auto out = qor_testkit::run_command("zbarimg -q --raw '" + png + "'").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The check for a family comes first in each operation. The empty call list at the end proves that
// the node was not even asked for its status.
TEST(PageSessions, WithoutAFamilyEveryCallIsRefused) {
  TestEngine e;
  e.has_family = false;
  const auto no_family = [](const auto& r) {
    expect_error(r, 412, "precondition_failed", "no family yet: finish first start");
  };
  no_family(open_pairing(e));
  no_family(pairing_session(e, "pr_1"));
  no_family(confirm_pairing(e, "pr_1", json::object()));
  no_family(reject_pairing(e, "pr_1"));
  no_family(cancel_pairing(e, "pr_1"));
  EXPECT_TRUE(e.scripted->calls().empty());
}

// The scripted node adds the session id to a fixed time, so session 1 expires at
// 1'000'000'000'001.
TEST(PageSessions, TheOfferAndItsQrCode) {
  TestEngine e;
  auto offer = open_pairing(e);
  ASSERT_TRUE(offer.has_value()) << offer.error().body();
  EXPECT_EQ((*offer)["pairing_id"], "pr_1");
  EXPECT_EQ((*offer)["state"], "open");
  EXPECT_EQ((*offer)["expires_ms"], 1'000'000'000'001);
  const std::string link = (*offer)["link"];
  EXPECT_TRUE(link.starts_with("qor://pair?")) << link;
  const std::string svg = (*offer)["qr_svg"];
  EXPECT_TRUE(svg.starts_with("<svg role=\"img\" aria-label=\"QR code\"")) << svg.substr(0, 60);
  // The picture is decoded only where both tools are installed. Elsewhere the test still checks
  // how the link and the SVG begin.
  if (qor_testkit::have_tool("/usr/bin/zbarimg") &&
      qor_testkit::have_tool("/usr/bin/rsvg-convert")) {
    EXPECT_EQ(decode_qr(svg), link);
  }

  auto read = pairing_session(e, "pr_1");
  ASSERT_TRUE(read.has_value());
  // Reading the session gives neither the link nor the QR code. Both come only with the answer
  // that opened it.
  EXPECT_EQ(*read, (json{{"pairing_id", "pr_1"},
                         {"state", "open"},
                         {"expires_ms", 1'000'000'000'001},
                         {"is_move", false}}));
}

// The node has already opened the session when making the link fails. The call list shows the
// clean-up: without the cancel, a session would stay open that no device could be shown a link
// for.
TEST(PageSessions, ALinkThatCannotBeMadeCancelsTheSession) {
  TestEngine e;
  e.scripted->break_links(true);
  auto offer = open_pairing(e);
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().status(), 500);
  EXPECT_EQ(offer.error().message(),
            qor_crypto::qr::QrError(qor_crypto::qr::QrError::Reason::bad_secret).message());
  EXPECT_EQ(e.scripted->calls(), (std::vector<std::string>{"open_pairing", "cancel_pairing 1"}));
  EXPECT_EQ(e.scripted->pairing_status()->state, SessionState::cancelled);
}

// The refusal is queued on the node, so this covers the way from a PairingError to the API error
// for an open that never made a session.
TEST(PageSessions, TheNodesRefusalOfAnOffer) {
  TestEngine e;
  e.scripted->refuse_opens({PairingError(Kind::not_photo_home)});
  expect_error(open_pairing(e), 403, "role_not_allowed", "only a Photo home pairs devices");
}

TEST(PageSessions, OnlyTheNodesOwnSessionIsRead) {
  TestEngine e;
  // The node holds one session, and each open replaces the one before it. After six opens only id
  // 6 can be read, and id 5 is answered as unknown.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(open_pairing(e).has_value());
  expect_error(pairing_session(e, "pr_5"), 404, "not_found", "no such pairing session");
  EXPECT_TRUE(pairing_session(e, "pr_6").has_value());
  EXPECT_TRUE(pairing_session(e, "6").has_value());
  EXPECT_TRUE(pairing_session(e, "pr_+6").has_value());
  for (const char* bad : {"pr_", "pr_-1", "pr_xyz", "pr_10000000000000006", ""})
    expect_error(pairing_session(e, bad), 404, "not_found", "no such pairing session");
  // With no session at all, even the id that worked a moment ago gives the same 404.
  e.scripted->set_status(std::nullopt);
  expect_error(pairing_session(e, "pr_6"), 404, "not_found", "no such pairing session");
}

TEST(PageSessions, ACodeOnlyWhileItIsShown) {
  TestEngine e;
  ASSERT_TRUE(open_pairing(e).has_value());
  // join() stores the code whatever the state is, so the missing key below is the work of the JSON
  // and not of the scripted node.
  e.scripted->join(phone(std::nullopt), 7, SessionState::open);
  EXPECT_FALSE(pairing_session(e, "pr_1")->contains("code"));
  e.scripted->join(phone(std::nullopt), 7, SessionState::waiting_for_user);
  EXPECT_EQ((*pairing_session(e, "pr_1"))["code"], "0007");
  e.scripted->join(phone(std::nullopt), 7, SessionState::done);
  EXPECT_FALSE(pairing_session(e, "pr_1")->contains("code"));
}

TEST(PageSessions, AJoiningComputersRoleOptions) {
  TestEngine e;
  // The size of the library, here 2 GiB, is one of the two inputs of the role options. The other
  // is the free space that the joining device tells.
  e.library = LibrarySize{2 * kGiB, {}};
  ASSERT_TRUE(open_pairing(e).has_value());

  // Room for everything: the options of all three roles.
  e.scripted->join(computer(1000 * kGiB), 1234);
  auto read = pairing_session(e, "pr_1");
  ASSERT_TRUE(read.has_value());
  const json& device = (*read)["device"];
  EXPECT_EQ((*read)["code"], "1234");
  EXPECT_EQ(device["kind"], "computer");
  EXPECT_EQ(device["library_bytes"], 2 * kGiB);
  // The suggestion is worked out and not copied: this computer proposes code 3, a Viewer, and with
  // 1000 GiB free for a 2 GiB library it is still offered the mirror role.
  EXPECT_EQ(device["suggested_role"], "mirror");
  ASSERT_TRUE(device["role_options"].is_object());
  EXPECT_EQ(device["role_options"]["options"].size(), 3u);
  // Looking for persons by phone model is done for phones only, so for a computer the key is
  // missing and not an empty list.
  EXPECT_FALSE(device.contains("same_model_persons"));

  // A folder that holds no file of 4 GiB: a Viewer, whatever the room.
  auto fat = computer(1000 * kGiB);
  fat.no_big_files = true;
  e.scripted->join(fat, 1234);
  read = pairing_session(e, "pr_1");
  EXPECT_EQ((*read)["device"]["suggested_role"], "viewer");
  // The other roles stay in the list but are marked as not fitting. Only the Viewer is left as a
  // choice, although the free space is 500 times the library.
  for (const auto& option : (*read)["device"]["role_options"]["options"]) {
    if (option["role"] != "viewer") {
      EXPECT_EQ(option["fits"], false) << option;
    }
  }

  // No free bytes told, or no library: none of the three keys.
  for (const bool library : {true, false}) {
    e.library = library ? std::optional<LibrarySize>(LibrarySize{}) : std::nullopt;
    e.scripted->join(library ? computer(std::nullopt) : computer(1000 * kGiB), 1);
    const json d = (*pairing_session(e, "pr_1"))["device"];
    for (const char* key : {"suggested_role", "library_bytes", "role_options"})
      EXPECT_FALSE(d.contains(key)) << key << " " << d;
  }
}

// Builds the record entry that adds a phone. The key, the device id, the certificate and the
// folder all follow from the seed, so different seeds give separate devices; seed 0x31, for
// instance, gets the folder "Phone 49". The certificate is issued by the home device and names the
// same owner as the entry.
qor_record::body::DeviceAdded phone_added(const TestFamily& fam, std::uint8_t seed,
                                          const qor_record::ids::PersonId& owner, std::string name,
                                          std::optional<std::string> model) {
  const auto key = qor_net::testfamily::key(seed);
  qor_record::body::DeviceAdded b;
  b.device = TestFamily::id(key);
  b.xkey.fill(b.device.bytes[0]);  // as the certificate has it
  b.role = qor_net::testfamily::kPhone;
  b.name = std::move(name);
  b.person = owner;
  b.permissions = qor_record::body::member_permissions();
  b.platform = qor_net::testfamily::kPhonePlatform;
  b.cert = fam.cert(fam.home, key, qor_net::testfamily::kPhone, owner);
  b.folder = "Phone " + std::to_string(seed);
  b.model = std::move(model);
  return b;
}

// Models are compared without regard to case or to blanks at the ends. " phone x1", "Phone X1" and
// "PHONE X1 " therefore count as one model, while "Other" keeps Ben's phone B1 out of the result.
TEST(PageSessions, PersonsWithAPhoneOfTheSameModel) {
  TestEngine e;
  TestFamily& fam = e.family;
  qor_record::ids::PersonId ben;
  ben.bytes.fill(0xB1);
  fam.write(fam.home, {qor_record::body::PersonAdded{ben, "Ben", "Ben", {"photos"}, false}.item(),
                       phone_added(fam, 0x31, fam.person, "A1", " phone x1").item(),
                       phone_added(fam, 0x32, ben, "B1", "Other").item(),
                       phone_added(fam, 0x33, fam.person, "A2", "Phone X1").item(),
                       phone_added(fam, 0x34, ben, "B2", "PHONE X1 ").item()});
  // A removed phone of the model no longer counts.
  const auto gone = phone_added(fam, 0x35, ben, "B3", "phone x1");
  fam.write(fam.home, {gone.item()});
  // The phone is added and then removed in a second write, so the record knows both facts and the
  // lookup has to leave the device out.
  fam.write(fam.home, {TestFamily::removal(gone.device)});
  qor_net::shared::SharedRecord record(fam.record_for(TestFamily::id(fam.home)));
  // The engine's node is replaced by one over this record, so that the session read further down
  // sees the phones written above.
  e.scripted = std::make_shared<ScriptedPairingNode>(record);

  // The record walks its devices in the order of their id texts: groups
  // in the order each person first occurs, phones in walking order.
  const auto id_of = [](std::uint8_t seed) {
    return TestFamily::id(qor_net::testfamily::key(seed)).text();
  };
  // Device ids are derived from keys, so their order cannot be read off the seeds. The test works
  // out the expected order from the id texts instead of fixing one.
  const bool a1_first = id_of(0x31) < id_of(0x33);
  json anna = {{"person_id", fam.person.text()},
               {"name", "Anna"},
               {"phones", a1_first ? json{"A1", "A2"} : json{"A2", "A1"}}};
  json benj = {{"person_id", ben.text()}, {"name", "Ben"}, {"phones", {"B2"}}};
  // Anna has two phones of the model, and the one whose id text sorts first decides her place. Ben
  // counts with 0x34 alone, since his other phones do not match or are removed.
  const bool anna_first = std::min(id_of(0x31), id_of(0x33)) < id_of(0x34);
  const json expected = anna_first ? json::array({anna, benj}) : json::array({benj, anna});
  const auto key = qor_library::names::name_key("phone x1");
  // The lookup is first called directly with a ready key. The session read below then covers the
  // step that makes the key from the text the phone sent.
  const json got = same_model_persons(record, key);
  EXPECT_EQ(got, expected);

  ASSERT_TRUE(open_pairing(e).has_value());
  e.scripted->join(phone("  Phone X1\t"), 1);
  auto read = pairing_session(e, "pr_1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["device"]["same_model_persons"].size(), 2u);
  EXPECT_FALSE((*read)["device"].contains("role_options"));

  // No model, a blank one, one nobody has and one of bytes that are no UTF-8 all give an empty
  // list. Blank must not match blank, or phones without a model would be grouped together.
  for (const auto& model : std::vector<std::optional<std::string>>{
           std::nullopt, "", "   ", "Nobody's model", std::string("\xff\xfe\x00", 3)}) {
    e.scripted->join(phone(model), 1);
    EXPECT_EQ((*pairing_session(e, "pr_1"))["device"]["same_model_persons"], json::array());
  }
}

// Must stay equal to the id that the scripted node's constructor sets, because the confirm answer
// is compared with its text.
qor_record::ids::DeviceId confirmed_device() {
  qor_record::ids::DeviceId d;
  d.bytes.fill(0x42);  // the scripted node's new device
  return d;
}

// Field values of the wrong type count as absent, while a text of the right type that cannot be
// read is refused with 400. So person_id 5 falls through to new_person_name, but person_id "p" is
// an error, and "Family" is one too because the word is matched by case.
TEST(PageSessions, ConfirmReadsTheBody) {
  TestEngine e;
  TestFamily& fam = e.family;
  struct Case {
    const char* name;
    json body;
    // The status and message of the expected refusal. Empty means that the confirm goes through.
    std::optional<std::pair<int, std::string>> refused;
  };
  const std::string person = fam.person.text();
  const std::string device = TestFamily::id(fam.phone).text();
  for (const Case& c : std::vector<Case>{
           {"family", {{"person_id", "family"}}, {}},
           {"a person", {{"person_id", person}}, {}},
           {"Family", {{"person_id", "Family"}}, {{400, "bad person_id"}}},
           {"not an id", {{"person_id", "p"}}, {{400, "bad person_id"}}},
           {"a number counts as absent", {{"person_id", 5}, {"new_person_name", "Cleo"}}, {}},
           {"continues", {{"continues", device}}, {}},
           {"bad continues", {{"continues", "d123"}}, {{400, "bad continues"}}},
           {"null continues", {{"continues", nullptr}, {"device_folder", 3}}, {}},
           {"not an object", json::array({1, 2}), {}},
           {"a role for a phone", {{"role", "viewer"}}, {{422, "role"}}},
       }) {
    SCOPED_TRACE(c.name);
    e.scripted->set_status(std::nullopt);
    ASSERT_TRUE(open_pairing(e).has_value());
    // Ids go on counting from row to row, so the id is read from the node instead of being written
    // as "pr_1".
    const auto id = pairing_id_text(e.scripted->pairing_status()->id);
    e.scripted->join(phone("X"), 1);
    auto r = confirm_pairing(e, id, c.body);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status(), c.refused->first);
      EXPECT_EQ(r.error().message(), c.refused->second);
      // A refused body must not use up the session: it keeps waiting, and the user can confirm
      // again with other input.
      EXPECT_EQ(e.scripted->pairing_status()->state, SessionState::waiting_for_user);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().body();
    EXPECT_EQ((*r)["state"], "done");
    const auto decision = e.scripted->last_decision();
    ASSERT_TRUE(decision.has_value());
    // A phone is given no role by the user. That is also why the row with a role for a phone is
    // refused and does not have it dropped in silence.
    EXPECT_FALSE(decision->role.has_value());
  }
  // What the decision carried.
  ASSERT_TRUE(open_pairing(e).has_value());
  e.scripted->join(phone("X"), 1);
  auto r = confirm_pairing(e, pairing_id_text(e.scripted->pairing_status()->id),
                           {{"person_id", 5},
                            {"new_person_name", "Cleo"},
                            {"device_folder", "Cleo's phone"},
                            {"continues", device}});
  ASSERT_TRUE(r.has_value());
  const auto d = e.scripted->last_decision();
  ASSERT_TRUE(d && d->person);
  // The choice must hold the New alternative, which proves that the numeric person_id was passed
  // over in favour of the name.
  const auto* made = std::get_if<qor_net::pairing::PersonChoice::New>(&d->person->what);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "Cleo");
  EXPECT_EQ(d->device_folder, "Cleo's phone");
  EXPECT_EQ(d->continues, TestFamily::id(fam.phone));
  // person_id is null because the scripted node reports a person only when an existing one was
  // chosen, not for a new name such as Cleo.
  EXPECT_EQ(*r, (json{{"state", "done"},
                      {"device_id", confirmed_device().text()},
                      {"person_id", nullptr},
                      {"device_folder", "Cleo's phone"},
                      {"removed_device", nullptr}}));
  EXPECT_GE(e.refreshes, 1);
}

// The role is taken from the body if it names one, otherwise from the device's proposal. With
// proposal 9, which is no role, and an empty body, the node gets no role at all.
TEST(PageSessions, AComputersRoleAtConfirm) {
  struct Case {
    const char* name;
    JoiningDevice device;
    json body;
    bool library;
    std::optional<qor_record::state::Role> role;  // given to the node
    std::optional<std::string> refused;           // the details' reason
  };
  using qor_record::state::Role;
  auto fat = computer(1000 * kGiB);
  fat.no_big_files = true;
  // Shows that the limit on big files is checked without the free bytes, unlike the fit check,
  // which is skipped when they are unknown.
  auto fat_no_bytes = computer(std::nullopt);
  fat_no_bytes.no_big_files = true;
  // The library is 1 GiB where there is one. A computer with 1 free byte is refused as a mirror if
  // the user picks that role against its proposal, yet accepted if it proposed mirror itself, code
  // 2.
  for (const Case& c : std::vector<Case>{
           {"proposed role taken",
            computer(1000 * kGiB, 2),
            json::object(),
            true,
            Role::mirror,
            {}},
           {"no proposed role", computer(1000 * kGiB, 9), json::object(), true, std::nullopt, {}},
           {"a word", computer(1000 * kGiB), {{"role", "mirror"}}, true, Role::mirror, {}},
           {"mirror on FAT32", fat, {{"role", "mirror"}}, true, std::nullopt, "fat32_4gb_limit"},
           {"FAT32 without free bytes",
            fat_no_bytes,
            {{"role", "photo_home"}},
            true,
            std::nullopt,
            "fat32_4gb_limit"},
           {"does not fit", computer(1), {{"role", "mirror"}}, true, std::nullopt, "does_not_fit"},
           {"no free bytes: no fit check",
            computer(std::nullopt),
            {{"role", "mirror"}},
            true,
            Role::mirror,
            {}},
           {"no library: no fit check", computer(1), {{"role", "mirror"}}, false, Role::mirror, {}},
           {"the proposed role always fits",
            computer(1, 2),
            {{"role", "mirror"}},
            true,
            Role::mirror,
            {}},
       }) {
    SCOPED_TRACE(c.name);
    // A new engine for each row keeps the session id at "pr_1" and the last decision empty at the
    // start.
    TestEngine e;
    e.library = c.library ? std::optional<LibrarySize>(LibrarySize{kGiB, {}}) : std::nullopt;
    ASSERT_TRUE(open_pairing(e).has_value());
    e.scripted->join(c.device, 1);
    auto r = confirm_pairing(e, "pr_1", c.body);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status(), 422);
      EXPECT_EQ(r.error().details()->at("reason"), *c.refused);
      // The scripted node stores a decision before any check of its own, so an empty one proves
      // that the refusal came before the node was called.
      EXPECT_FALSE(e.scripted->last_decision().has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().body();
    EXPECT_EQ(e.scripted->last_decision()->role, c.role);
  }
  // A word that is no computer role.
  TestEngine e;
  ASSERT_TRUE(open_pairing(e).has_value());
  e.scripted->join(computer(1000 * kGiB), 1);
  // "phone" is a word that the JSON uses for a role, but not one that a computer can be given. It
  // is reported as a field problem, without a fit reason.
  auto r = confirm_pairing(e, "pr_1", {{"role", "phone"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().details()->at("fields")[0]["problem"], "out_of_range");
}

TEST(PageSessions, RejectAndCancel) {
  TestEngine e;
  ASSERT_TRUE(open_pairing(e).has_value());
  // The session is open but no device has joined, so there is nothing yet to reject.
  expect_error(reject_pairing(e, "pr_1"), 409, "conflict", "not waiting for the user");
  e.scripted->join(phone("X"), 1);
  EXPECT_EQ(reject_pairing(e, "pr_1").value(), (json{{"state", "burned"}}));
  expect_error(reject_pairing(e, "pr_2"), 404, "not_found", "no such pairing session");
  expect_error(reject_pairing(e, "nope"), 404, "not_found", "no such pairing session");

  ASSERT_TRUE(open_pairing(e).has_value());
  // The second open got id 2. A session can be cancelled before any device has joined, unlike a
  // reject, which needs one that waits for the user.
  EXPECT_TRUE(cancel_pairing(e, "pr_2").has_value());
  EXPECT_EQ(e.scripted->pairing_status()->state, SessionState::cancelled);
  // Gone already, or another session: cancelled all the same.
  EXPECT_TRUE(cancel_pairing(e, "pr_1").has_value());
  e.scripted->set_status(std::nullopt);
  EXPECT_TRUE(cancel_pairing(e, "pr_2").has_value());
  expect_error(cancel_pairing(e, "pr_xyz"), 404, "not_found", "no such pairing session");
}

TEST(PageSessions, AClockSkewRefusalLeavesTheSessionWaiting) {
  TestEngine e;
  ASSERT_TRUE(open_pairing(e).has_value());
  e.scripted->join(phone("X"), 1);
  // One refusal is queued, so it meets the first confirm and the second one goes through with the
  // same body.
  e.scripted->refuse_confirms({PairingError(Kind::clock_skewed)});
  auto r = confirm_pairing(e, "pr_1", {{"person_id", "family"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(r.error().details()->at("reason"), "clock_skew");
  EXPECT_EQ((*pairing_session(e, "pr_1"))["state"], "waiting_for_user");
  // A refused confirm changes nothing in the family, so no refresh is asked for. The count goes to
  // 1 only after the confirm that succeeds.
  EXPECT_EQ(e.refreshes, 0);
  auto again = confirm_pairing(e, "pr_1", {{"person_id", "family"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["state"], "done");
  EXPECT_EQ(e.refreshes, 1);
}

}  // namespace
}  // namespace qor_state::devices
