// The pairing id texts, the session JSON and the refusals as API errors.

#include <gtest/gtest.h>

#include <string>

#include "qor/state/devices/pairing_json.hpp"

namespace qor_state {
namespace {

using nlohmann::json;
using qor_net::pairing::SessionState;
using Kind = PairingError::Kind;

// Unwraps the "error" object of the serialized body, so the expectations name only its inner keys.
// A body without that key makes at() throw, which fails the test instead of comparing against
// null.
json body_of(const ApiError& e) { return json::parse(e.body()).at("error"); }

// Ids are hexadecimal with an optional "pr_" and an optional single "+" before the digits, in that
// order. Several texts can therefore name one session: "pr_1a", "1a" and "pr_+1A" all give 26. The
// prefix itself is matched in lower case only, and blanks at either end are refused rather than
// trimmed.
TEST(PagePairingId, TextsThatNameASessionAndTextsThatDoNot) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> session;
  };
  const std::string non_ascii = "pr_\xc3\xa9\x00\xff" + std::string(1, '\0');
  for (const Case& c : std::initializer_list<Case>{
           {"pr_1a", 26},
           {"1a", 26},
           {"pr_+1A", 26},
           {"+1a", 26},
           {"pr_ffffffffffffffff", UINT64_MAX},
           {"pr_0", 0},
           {"pr_", std::nullopt},
           {"pr_-1", std::nullopt},
           {"pr_xyz", std::nullopt},
           {"pr_10000000000000000", std::nullopt},  // 17 digits: beyond 64 bits
           {"", std::nullopt},
           {"+", std::nullopt},
           {"pr_++1", std::nullopt},
           {"pr_pr_1", std::nullopt},
           {"PR_1", std::nullopt},
           {" pr_1", std::nullopt},
           {"pr_1 ", std::nullopt},
           {non_ascii, std::nullopt},
           {std::string(10'000, 'a'), std::nullopt},
       }) {
    // Cut to 40 characters because one row is 10,000 characters long and would flood the failure
    // output.
    SCOPED_TRACE(c.id.substr(0, 40));
    const auto parsed = parse_pairing_id(c.id);
    if (c.session) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.session);
      // Writing the number and parsing it again must give the same session, whatever spelling came
      // in: "+1a" gives 26, which is written as "pr_1a" and read back as 26.
      EXPECT_EQ(parse_pairing_id(pairing_id_text(*parsed)).value(), *c.session);
    } else {
      // The assertion has to stop the test here, because error() may only be read on a result that
      // holds no value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(body_of(parsed.error()),
                (json{{"code", "not_found"}, {"message", "no such pairing session"}}));
      // A malformed id answers exactly like a well-formed id of a session that does not exist, so
      // a caller sees one kind of refusal for both.
      EXPECT_EQ(parsed.error().status(), 404);
    }
  }
  // 26 is 1 * 16 + 10, hence "1a": lower-case digits without leading zeros. Sixteen f digits are
  // the longest text the function can need.
  EXPECT_EQ(pairing_id_text(26), "pr_1a");
  EXPECT_EQ(pairing_id_text(UINT64_MAX), "pr_ffffffffffffffff");
}

TEST(PagePairingError, EveryRefusalAsItsErrorBody) {
  // Builds the details of a refusal that points at one input field. For example, fields("role",
  // "required") gives {"fields": [{"field": "role", "problem": "required"}]}.
  const auto fields = [](const char* field, const char* problem) {
    return json{{"fields", json::array({{{"field", field}, {"problem", problem}}})}};
  };
  struct Case {
    PairingError error;
    int status;
    json body;
  };
  const std::string skew =
      "the clock of this computer and the clock of a phone differ by more than 24 hours: no "
      "change to the family is written until the clocks agree";
  // The two internal rows show that the text is put in quotes and escaped like a string literal:
  // each inner quote gains a backslash, and the line break becomes a backslash followed by n.
  for (const Case& c : std::vector<Case>{
           {PairingError(Kind::not_photo_home),
            403,
            {{"code", "role_not_allowed"}, {"message", "only a Photo home pairs devices"}}},
           {PairingError(Kind::no_session),
            404,
            {{"code", "not_found"}, {"message", "no such pairing session"}}},
           {PairingError::wrong_state(SessionState::open),
            409,
            {{"code", "conflict"}, {"message", "not waiting for the user"}}},
           {PairingError(Kind::person_required),
            422,
            {{"code", "validation_failed"},
             {"message", "person"},
             {"details", fields("person_id", "required")}}},
           {PairingError(Kind::bad_name),
            422,
            {{"code", "validation_failed"},
             {"message", "the person's name or the device folder cannot be used"}}},
           {PairingError(Kind::person_exists),
            422,
            {{"code", "validation_failed"},
             {"message", "new_person_name"},
             {"details", fields("new_person_name", "exists")}}},
           {PairingError(Kind::not_a_phone_of_this_person),
            422,
            {{"code", "validation_failed"},
             {"message", "continues"},
             {"details", fields("continues", "out_of_range")}}},
           {PairingError(Kind::role_required),
            422,
            {{"code", "validation_failed"},
             {"message", "role"},
             {"details", fields("role", "required")}}},
           {PairingError(Kind::bad_role),
            422,
            {{"code", "validation_failed"},
             {"message", "role"},
             {"details", fields("role", "out_of_range")}}},
           {PairingError(Kind::move_needs_computer),
            409,
            {{"code", "conflict"},
             {"message", "Move to a new computer adds a computer, not a phone"},
             {"details", {{"reason", "not_a_computer"}}}}},
           {PairingError(Kind::clock_skewed),
            409,
            {{"code", "conflict"}, {"message", skew}, {"details", {{"reason", "clock_skew"}}}}},
           {PairingError(Kind::unknown_person),
            500,
            {{"code", "internal"}, {"message", "UnknownPerson"}}},
           {PairingError::internal("disk full"),
            500,
            {{"code", "internal"}, {"message", "Error(\"disk full\")"}}},
           {PairingError::internal("say \"no\"\n"),
            500,
            {{"code", "internal"}, {"message", "Error(\"say \\\"no\\\"\\n\")"}}},
       }) {
    SCOPED_TRACE(std::string(c.error.name()));
    const ApiError e = pairing_error(c.error);
    EXPECT_EQ(e.status(), c.status);
    // Whole bodies are compared, so the rows without "details" also prove that no such key is sent
    // for them.
    EXPECT_EQ(body_of(e), c.body);
  }
}

// In the numeric codes used here, kind 2 is shown as "computer", platform 5 as "linux" and
// proposed role 2 as "mirror". The model and the make stay unset, which is why both appear as null
// in the JSON expected for this device.
JoiningDevice computer() {
  JoiningDevice d;
  d.kind = 2;
  d.platform = 5;
  d.device_name = "Desk";
  d.suggested_folder = "Desk";
  d.free_bytes = 1000;
  d.proposed_role = 2;
  return d;
}

// The code stays set in the status for all seven states, so when the key is missing from the JSON
// the state alone is the reason.
TEST(PagePairingJson, CodeOnlyWhileTheCodeIsShown) {
  PairingStatus s;
  s.id = 26;
  s.expires_ms = 600'000;
  s.code = qor_crypto::pairing::PairingCode(42);
  for (const auto state :
       {SessionState::open, SessionState::running, SessionState::waiting_for_user,
        SessionState::done, SessionState::expired, SessionState::burned, SessionState::cancelled}) {
    s.state = state;
    const json out = pairing_status_json(s);
    SCOPED_TRACE(out.dump());
    const bool shown = state == SessionState::running || state == SessionState::waiting_for_user;
    EXPECT_EQ(out.contains("code"), shown);
    if (shown) {
      // Codes are padded to four digits, so the number 42 has to come out as the text "0042".
      EXPECT_EQ(out["code"], "0042");
    }
    EXPECT_EQ(out["pairing_id"], "pr_1a");
    EXPECT_EQ(out["state"], qor_net::pairing::state_wire_name(state));
    EXPECT_EQ(out["expires_ms"], 600'000);
    EXPECT_EQ(out["is_move"], false);
    // This status has no joining device, and the key is then left out rather than set to null.
    EXPECT_FALSE(out.contains("device"));
  }
  // A number no code exchange gives is not shown as a code.
  s.state = SessionState::waiting_for_user;
  // Four digits end at 9999, so 10,000 is the first number that is dropped. The state was set back
  // to one that shows codes, because the loop ends on cancelled, where the key would be missing
  // anyway.
  s.code = qor_crypto::pairing::PairingCode(10'000);
  EXPECT_FALSE(pairing_status_json(s).contains("code"));
  s.code = qor_crypto::pairing::PairingCode(9999);
  EXPECT_EQ(pairing_status_json(s)["code"], "9999");
}

TEST(PagePairingJson, TheJoiningDevice) {
  PairingStatus s;
  s.id = 1;
  s.is_move = true;
  s.device = computer();
  // The comparison covers the whole object: unknown texts such as the model are present as null,
  // and the device's make appears under the key "maker".
  EXPECT_EQ(pairing_status_json(s)["device"], (json{{"kind", "computer"},
                                                    {"platform", "linux"},
                                                    {"model", nullptr},
                                                    {"maker", nullptr},
                                                    {"device_name", "Desk"},
                                                    {"suggested_folder", "Desk"},
                                                    {"free_bytes", 1000},
                                                    {"proposed_role", "mirror"},
                                                    {"no_big_files", false}}));
  EXPECT_EQ(pairing_status_json(s)["is_move"], true);

  // Out-of-range codes and texts of any bytes.
  JoiningDevice odd;
  // Numbers outside the known codes must not fail. An unknown kind falls back to "phone", an
  // unknown platform to "unknown" and an unknown role to null.
  odd.kind = 7;
  odd.platform = 7;
  odd.proposed_role = 9;
  odd.device_name = std::string("\xff\xfe", 2) + std::string(1, '\0');
  // Byte 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. A json value can hold
  // such bytes, while dump() in its default strict mode throws on them, hence the replace handler
  // below.
  odd.model = "\xc3\x28";
  odd.make = "Make";
  const json d = device_json(odd);
  EXPECT_EQ(d["kind"], "phone");
  EXPECT_EQ(d["platform"], "unknown");
  EXPECT_EQ(d["proposed_role"], nullptr);
  EXPECT_EQ(d["free_bytes"], nullptr);
  EXPECT_EQ(d["maker"], "Make");
  // The page gets the JSON text; bytes that are no UTF-8 do not break it.
  EXPECT_NO_THROW((void)d.dump(-1, ' ', false, json::error_handler_t::replace));
  // Both tables are indexed by the code itself and run one past the last platform word. Code 5,
  // for example, is "linux" as a platform and "browser" as a role.
  for (std::uint64_t code = 0; code <= 7; ++code) {
    odd.platform = code;
    const char* words[] = {"unknown", "android", "ios", "windows",
                           "macos",   "linux",   "web", "unknown"};
    EXPECT_EQ(device_json(odd)["platform"], words[code]);
    odd.proposed_role = code;
    // Null marks the codes that are no role: 0, 6 and 7.
    const json roles[] = {nullptr, "photo_home", "mirror", "viewer",
                          "phone", "browser",    nullptr,  nullptr};
    EXPECT_EQ(device_json(odd)["proposed_role"], roles[code]);
  }
}

}  // namespace
}  // namespace qor_state
