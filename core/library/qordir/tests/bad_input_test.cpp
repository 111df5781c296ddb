// Hand-edited, cut-short or foreign documents: each gives its error, the
// file stays as it was, and nothing else happens.

#include "fixture.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/qordir/settings.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

// The error code of reading `text` as each kind of document, or "ok".
std::string read_as(const std::string& kind, const fs::path& file) {
  // A generic lambda, because each reader returns a different result type and only success or the
  // error code is compared.
  auto code = [](const auto& r) { return r ? std::string("ok") : std::string(r.error().code()); };
  if (kind == "settings") return code(read_json<Settings>(file));
  if (kind == "family") return code(read_json<FamilyJson>(file));
  // This reader takes the folder and finds config.json in it, so a config case must be stored
  // under exactly that name.
  if (kind == "config") return code(read_app_config(file.parent_path()));
  if (kind == "deleted") return code(DeletedHere::load(file));
  // Any other kind, such as "free", is read as plain JSON, which leaves only the checks shared by
  // all documents.
  return code(read_json<nlohmann::json>(file));
}

}  // namespace

TEST_F(QordirTest, ForeignDocumentsGiveTheirErrorAndStayUntouched) {
  // The text is a std::string because one case holds a NUL byte: its length of 9 covers the 8
  // characters of the object and the NUL after it, which a plain C string would lose.
  struct Case {
    const char* kind;
    std::string text;
    const char* code;
  };
  // Some cases sit at a limit. The trash_days value 18446744073709551615 is the largest 64-bit
  // unsigned number and loads; one more no longer fits an integer and is refused. The number 1e999
  // is too large for a double, while 1e308 fits. A repeated member is no error and the last one
  // wins, so "v": 1 followed by "v": 2 is judged as version 2.
  const std::vector<Case> cases = {
      {"settings", R"({"v": 1, "trash_days": "30"})", "bad_file"},
      {"settings", R"({"v": 1, "missing_after_min": 1.5})", "bad_file"},
      {"settings", R"({"v": 1, "missing_after_min": -1})", "bad_file"},
      {"settings", R"({"v": 1, "album_folders": 1})", "bad_file"},
      {"settings", R"({"v": 1, "set_file_times": null})", "bad_file"},
      {"settings", R"({"v": 1, "disk_guard": null})", "bad_file"},
      {"settings", R"({"v": 1, "disk_guard": [2, 10, 25]})", "bad_file"},
      {"settings", R"({"v": 1, "disk_guard": {"min_free_gb": "10"}})", "bad_file"},
      {"settings", R"({"v": 1, "recovery_words": 1})", "bad_file"},
      {"settings", R"({"v": 1, "trash_days": 18446744073709551616})", "bad_file"},
      {"settings", R"({"v": 1, "view_cache_gb": 1e999})", "bad_file"},
      {"settings", R"({"v": 1, "theme": "\xc3\x28"})", "bad_file"},
      {"settings", "{\"v\": 1, \"trash_days\": 3", "bad_file"},
      {"settings", std::string("{\"v\": 1}\0", 9), "bad_file"},
      {"settings", R"({"v": 1, "trash_days": 3, "trash_days": 4})", "ok"},
      {"settings", R"({"v": 1, "view_cache_gb": 1e308, "trash_days": 18446744073709551615})", "ok"},
      {"settings", R"({"v": 99999999999999999999})", "bad_file"},
      {"family", R"({"v": 1, "family": 5})", "bad_file"},
      {"family", R"("v")", "bad_file"},
      {"family", R"({"V": 1})", "bad_file"},
      {"family", R"({"v": 1, "v": 2})", "newer_version"},
      {"config", R"({"v": 1, "main_folder": null, "device": "d", "folder_instance": "i"})",
       "bad_file"},
      {"config",
       R"({"v": 1, "main_folder": "/p", "device": "d", "folder_instance": "i", "terms_accepted_ms": -5})",
       "bad_file"},
      {"deleted", R"({"v": 1, "photos": [{"hash": 1}]})", "bad_file"},
      {"deleted", R"({"v": 2, "photos": []})", "newer_version"},
      {"free", R"([{"v": 1}])", "bad_file"},
  };
  const fs::path data = paths.root / "data";
  fs::create_directories(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.text);
    // Cases of the other kinds share one file, which each case overwrites before reading, so no
    // case depends on the one before.
    const fs::path file =
        std::string(c.kind) == "config" ? data / "config.json" : paths.root / "doc.json";
    write_file(file, c.text);
    EXPECT_EQ(read_as(c.kind, file), c.code);
    // Holds for the "ok" cases too: reading must never repair or reformat a document.
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST_F(QordirTest, AFolderInADocumentsPlace) {
  const fs::path data = paths.root / "data";
  // create_directories makes real folders under the documents' names. They must give io_error;
  // taking them for missing files would load defaults or an empty list and hide the problem.
  fs::create_directories(data / "config.json");
  fs::create_directories(paths.settings_json);
  fs::create_directories(paths.deleted_here);
  fs::create_directories(paths.family_json);
  EXPECT_EQ(read_as("config", data / "config.json"), "io_error");
  EXPECT_EQ(read_as("settings", paths.settings_json), "io_error");
  EXPECT_EQ(read_as("deleted", paths.deleted_here), "io_error");
  EXPECT_EQ(read_as("family", paths.family_json), "io_error");
  // An edit, a write or a terms record over one of them fails and leaves it.
  EXPECT_FALSE(
      set_recovery_words_mark(sfs, paths.settings_json, RecoveryWordsMark::saved).has_value());
  // The config folder itself exists here, so the failure comes from what lies at config.json and
  // not from a missing parent.
  EXPECT_FALSE(write_terms(data, "2026-10-12", 1, sfs).has_value());
  EXPECT_FALSE(DeletedHere{}.save(paths.deleted_here, sfs).has_value());
  for (const auto& p :
       {data / "config.json", paths.settings_json, paths.deleted_here, paths.family_json}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    // concat extends the name itself, giving settings.json.tmp beside the folder, where the /
    // operator would look inside it. A failed write must not leave that temporary file behind.
    EXPECT_FALSE(fs::exists(fs::path(p).concat(".tmp"))) << p;
  }
}
