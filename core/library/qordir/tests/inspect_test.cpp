/*
 * Builds small photo folders on disk and checks which state inspect_folder gives for each one.
 * Every row of the matrix gets a folder of its own, filled by the row's maker, and outcome() turns
 * the result, state or error, into one short text to compare. Those texts drop the family document
 * that a state can carry, so a second test compares a whole state.
 */
#include <functional>

#include "fixture.hpp"
#include "qor/library/qordir/inspect.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_files::error::IndexError;
using qor_testkit::write_file;

namespace {

using State = FolderState;

// A short name of the outcome, for one table.
std::string outcome(const Result<FolderState>& r) {
  // Errors are named first. A newer version shows its number, so "newer 2" pins the value read
  // from the file as well as the kind of error.
  if (!r) {
    if (const auto* n = r.error().get_if<IndexError::NewerVersion>())
      return "newer " + std::to_string(n->v);
    return std::string(r.error().code());
  }
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, State::NotSetUp>)
          return s.has_entries ? "not set up, has entries" : "not set up, empty";
        if constexpr (std::is_same_v<S, State::ThisDevice>) return "this device";
        if constexpr (std::is_same_v<S, State::OtherDevice>) return "other device";
        if constexpr (std::is_same_v<S, State::QorDeleted>) return "qor deleted";
        if constexpr (std::is_same_v<S, State::MirrorDrive>) return "mirror drive";
      },
      r->value);
}

}  // namespace

TEST_F(QordirTest, InspectFolderMatrix) {
  const auto me = device(1);
  const auto other = device(2);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Passed on as the last argument of inspect_folder. It turns a folder without .qor from "not
    // set up, empty" into "qor deleted".
    bool known;
    std::string expected;
  };
  // The device is captured by value because the returned maker runs later, in the loop, when the
  // parameter d is gone.
  auto family_of = [this](const qor_record::ids::DeviceId& d) {
    return [this, d](const fs::path& f) {
      fs::create_directories(f / ".qor");
      ASSERT_TRUE(sfs.write_json(f / ".qor" / "family.json", sample_family(d)).has_value());
    };
  };
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path&) {}, false, "not set up, empty"},
      {"only a hidden file", [](const fs::path& f) { write_file(f / ".DS_Store", "x"); }, false,
       "not set up, has entries"},
      {"photos, no hidden folder", [](const fs::path& f) { write_file(f / "a.jpg", "x"); }, false,
       "not set up, has entries"},
      {"hidden folder without family.json",
       [](const fs::path& f) { fs::create_directory(f / ".qor"); }, false, "qor deleted"},
      {"known, no hidden folder", [](const fs::path&) {}, true, "qor deleted"},
      {"known, hidden folder", [](const fs::path& f) { fs::create_directory(f / ".qor"); }, true,
       "qor deleted"},
      {"family.json of this device", family_of(me), false, "this device"},
      {"family.json of this device, known", family_of(me), true, "this device"},
      {"family.json of another device", family_of(other), false, "other device"},
      {"mirror.json beside family.json",
       [&](const fs::path& f) {
         family_of(me)(f);
         // The text is not JSON on purpose: the file's presence alone decides, ahead of a valid
         // family.json of this very device.
         write_file(f / ".qor" / "mirror.json", "not even JSON");
       },
       false, "mirror drive"},
      {"family.json of version 2",
       [](const fs::path& f) {
         fs::create_directory(f / ".qor");
         // Members other than "v" are missing here, yet the answer is the version and not a broken
         // file.
         write_file(f / ".qor" / "family.json", R"({"v": 2})");
       },
       true, "newer 2"},
      {"broken family.json",
       [](const fs::path& f) {
         fs::create_directory(f / ".qor");
         write_file(f / ".qor" / "family.json", R"({"v": 1)");
       },
       false, "bad_file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows get case0, case1 and so on, so files made for one row cannot change the state of the
    // next.
    const fs::path folder = dir.path() / ("case" + std::to_string(n++));
    fs::create_directory(folder);
    c.make(folder);
    EXPECT_EQ(outcome(inspect_folder(folder, me, c.known)), c.expected);
  }
}

TEST_F(QordirTest, InspectCarriesTheDocument) {
  const auto me = device(1);
  ASSERT_TRUE(sfs.write_json(paths.family_json, sample_family(device(2))).has_value());
  auto r = inspect_folder(library, me, false);
  ASSERT_TRUE(r.has_value());
  // The document belongs to device 2 while device 1 asks, and the state must hold it complete, not
  // just name the other device.
  EXPECT_TRUE(*r == FolderState{State::OtherDevice{sample_family(device(2))}});
}
