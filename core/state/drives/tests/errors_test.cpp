/*
 * Checks the status and the JSON body that mirror_error gives for each kind of MirrorError, one
 * table row for each. Bodies are compared as text, so key order and escaping count too. The 409
 * and 422 answers carry a reason in details that a client can branch on, a full drive carries its
 * sizes instead, and the 500 answers hold only a code and a message.
 */
#include "qor/state/drives/errors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qor/files/error.hpp"
#include "qor/record/family/record/append_error.hpp"

namespace {

using qor_files::error::IndexError;
using qor_record::record::AppendError;
using qor_roles::usb::MirrorError;
using qor_state::drives::mirror_error;

// Messages that hold outside text are escaped as JSON would.
std::string internal(const std::string& message) {
  // nlohmann::json sorts keys by name, so code comes before message, just as in the bodies written
  // out below.
  return nlohmann::json{{"error", {{"code", "internal"}, {"message", message}}}}.dump();
}

// The body is the exact text, not parsed JSON, so a change in spacing or number format fails as
// well.
struct Case {
  const char* name;
  MirrorError error;
  int status;
  std::string body;
};

// Some rows pin down a choice. A drive that vanishes gets the same body as one that was never
// plugged in. Of the two record refusals only the clock skew is a conflict; the full log becomes a
// 500 with a fixed prefix before its message. The not-found row drops the text it was given.
// 18446744073709551615 is the largest 64-bit unsigned value, which a signed or floating-point step
// on the way would change.
TEST(MirrorErrorTest, EveryKindGivesItsExactAnswer) {
  // Kept in a variable so that the same error supplies both the input and the message expected in
  // the body.
  const auto bad_index = IndexError::json("/x/index", "broken");
  const std::vector<Case> cases = {
      {"not plugged in", MirrorError::not_plugged_in(), 409,
       R"({"error":{"code":"conflict","message":"the drive is not plugged in",)"
       R"("details":{"reason":"not_plugged_in"}}})"},
      {"drive gone reads as not plugged in", MirrorError::drive_gone(), 409,
       R"({"error":{"code":"conflict","message":"the drive is not plugged in",)"
       R"("details":{"reason":"not_plugged_in"}}})"},
      {"already a backup drive", MirrorError::already_mirror(), 409,
       R"({"error":{"code":"conflict","message":"this drive is a backup drive already",)"
       R"("details":{"reason":"already_mirror"}}})"},
      {"another family", MirrorError::other_family(), 409,
       R"({"error":{"code":"conflict","message":"this folder is a backup of another family",)"
       R"("details":{"reason":"other_family"}}})"},
      {"read only", MirrorError::read_only(), 422,
       R"({"error":{"code":"validation_failed","message":"the drive cannot be written to",)"
       R"("details":{"reason":"read_only"}}})"},
      {"full, sizes as numbers and no reason", MirrorError::disk_full(18446744073709551615u, 7),
       507,
       R"({"error":{"code":"disk_full","message":"the photos do not fit on the drive",)"
       R"("details":{"needs_bytes":18446744073709551615,"room_bytes":7}}})"},
      {"unsupported disk", MirrorError::unsupported_disk("network"), 422,
       R"({"error":{"code":"validation_failed",)"
       R"("message":"this kind of disk cannot be a backup drive",)"
       R"("details":{"reason":"unsupported_disk"}}})"},
      {"already copying", MirrorError::already_copying(), 409,
       R"({"error":{"code":"conflict","message":"a copy to this drive is running",)"
       R"("details":{"reason":"already_copying"}}})"},
      {"clock skew", MirrorError::record(AppendError::clock_skewed()), 409,
       R"({"error":{"code":"conflict","message":"the clock of this computer and the clock of a )"
       R"(phone differ by more than 24 hours: no change to the family is written until the )"
       R"(clocks agree","details":{"reason":"clock_skew"}}})"},
      {"other record refusal", MirrorError::record(AppendError::log_full()), 500,
       internal("the family record could not be written: " + AppendError::log_full().message())},
      {"not found keeps no engine text", MirrorError::not_found("the copied file"), 404,
       R"({"error":{"code":"not_found","message":"not found"}})"},
      {"index error with its own text", MirrorError(bad_index), 500, internal(bad_index.message())},
      {"not a mirror", MirrorError::not_a_mirror(), 500,
       R"({"error":{"code":"internal","message":"this folder is not a Mirror of this family"}})"},
      {"invalid", MirrorError::invalid("drive name"), 500,
       R"({"error":{"code":"internal","message":"invalid: drive name"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto api = mirror_error(c.error);
    // EXPECT rather than ASSERT, so a wrong status still lets the body be compared and the
    // remaining rows run.
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.body(), c.body);
  }
}

}  // namespace
