/*
 * Pins down how JSON documents are read and written back. A text is first parsed, then its version
 * is looked at, then its members, and the tables fix which error comes out when one of these
 * stages fails. A missing file is a success without a value, while a file that exists but cannot
 * be read is an I/O error. The later tests read a document, write it through sfs and read it
 * again, to show that member order, null values and members unknown to this version survive.
 */
#include <sys/stat.h>

#include <type_traits>
#include <variant>

#include "fixture.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/settings.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_files::error::IndexError;
using qor_files::error::JsonReadFault;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

// A complete version 1 document with one member per line, so that without() can cut out a single
// one. It ends in the closing brace with no newline after it, which the test of newer members
// relies on.
const std::string kFamily = R"({
  "v": 1,
  "family": "f1",
  "genesis": "g1",
  "root_key": "r1",
  "family_name": "Berg",
  "device": "dabc",
  "role": "photo_home",
  "folder_instance": "00000000000000010000000000000002",
  "created_ms": 5,
  "key_ref": null,
  "fs": "ext4",
  "album_folders": "none",
  "app_version": "0.1.0",
  "written_ms": 6
})";

// Cuts the first match only. A line that is not found leaves the text whole, and the row using it
// would then come out as "read" instead of the expected error.
std::string without(std::string text, std::string_view line) {
  const auto at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

// "none", "json: <what>" or "newer: <v>".
std::string outcome(const Result<std::optional<FamilyJson>>& r) {
  // A result can succeed and still be empty: that is the missing file, kept apart from every
  // error.
  if (r) return *r ? "read" : "none";
  if (const auto* j = r.error().get_if<IndexError::Json>()) return "json: " + j->what;
  if (const auto* n = r.error().get_if<IndexError::NewerVersion>())
    return "newer: " + std::to_string(n->v);
  return "other: " + r.error().debug();
}

}  // namespace

TEST_F(QordirTest, ReadJsonAnchors) {
  struct Case {
    const char* name;
    // An empty string makes an empty file, which is an error, unlike no file.
    std::optional<std::string> content;  // none: no file
    std::string expected;
  } cases[] = {
      {"missing file", std::nullopt, "none"},
      {"empty file", "", "json: ends too early (line 1, column 0)"},
      {"array", "[1, 2]", "json: no version field"},
      {"v 1.0", R"({"v": 1.0})", "json: no version field"},
      {"v text", R"({"v": "1"})", "json: no version field"},
      {"v -1", R"({"v": -1})", "json: no version field"},
      {"v null", R"({"v": null})", "json: no version field"},
      {"no v", R"({"family": "f1"})", "json: no version field"},
      {"v 0", R"({"v": 0})", "newer: 0"},
      {"v 2", R"({"v": 2})", "newer: 2"},
      {"v 2^64-1", R"({"v": 18446744073709551615})", "newer: 18446744073709551615"},
      {"no fs", without(kFamily, R"(  "fs": "ext4",
)"),
       "json: holds a value of the wrong kind (line 0, column 0)"},
      {"key_ref missing", without(kFamily, R"(  "key_ref": null,
)"),
       "json: holds a value of the wrong kind (line 0, column 0)"},
      {"complete", kFamily, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the row before, so that a row without content finds none.
    fs::remove(paths.family_json);
    if (c.content) write_file(paths.family_json, *c.content);
    const auto r = read_json<FamilyJson>(paths.family_json);
    EXPECT_EQ(outcome(r), c.expected);
    if (!r) {
      // Both kinds of JSON trouble, broken text and unfit members, share the code "bad_file"; only
      // the version has its own.
      EXPECT_EQ(r.error().code(), c.expected.starts_with("newer") ? "newer_version" : "bad_file");
      const auto* j = r.error().get_if<IndexError::Json>();
      const auto* n = r.error().get_if<IndexError::NewerVersion>();
      EXPECT_EQ(j ? j->path : n->path, paths.family_json);
    }
  }
}

TEST_F(QordirTest, NewerVersionAndJsonTexts) {
  write_file(paths.family_json, R"({"v": 2})");
  EXPECT_EQ(read_json<FamilyJson>(paths.family_json).error().message(),
            "written by a newer version of the app (v 2)");
  // The message puts "JSON file: " before the fault text that the table above compares bare.
  write_file(paths.family_json, "[");
  EXPECT_TRUE(read_json<FamilyJson>(paths.family_json)
                  .error()
                  .message()
                  .starts_with("JSON file: ends too early (line "));
}

// Which of the fault words a broken text gets; positions are the reader's
// and are not pinned here beyond the empty file above.
TEST(ParseJson, FaultKinds) {
  using Kind = JsonReadFault::Kind;
  // A text that merely stops where more was due is ends_early, even inside a word, a string or a
  // number. A character that cannot stand where it does is not_json, as is a number too large for
  // a double, such as 1e400.
  struct Case {
    // A std::string and not a char pointer, since two rows hold a NUL byte. They give their
    // length: the eight characters of {"v": 1} plus NUL and a brace make 10. The NUL must be seen
    // as a wrong character and not as the end of the text.
    std::string text;
    Kind kind;
  } cases[] = {
      {"{\"v\": 1, \"a\": [1, 2", Kind::ends_early},
      {"{\"v\": 1,", Kind::ends_early},
      {"{\"v\": tru", Kind::ends_early},
      {"{\"v\": \"abc", Kind::ends_early},
      {"{\"v\": 1.", Kind::ends_early},
      {"  \n ", Kind::ends_early},
      {"{\"v\": 1} x", Kind::not_json},
      {"{\"v\": 1}}", Kind::not_json},
      {"{v: 1}", Kind::not_json},
      {"{\"v\": 1,}", Kind::not_json},
      {"{\"a\": \"\xff\"}", Kind::not_json},
      {"{\"a\": \"\\ud800\"}", Kind::not_json},
      {"{\"a\": 1e400}", Kind::not_json},
      {std::string("{\"v\": 1}\0{", 10), Kind::not_json},
      {std::string("{\"v\": 1,\0", 9), Kind::not_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // Lines count from 1, and column 0 means that no character was read yet.
  EXPECT_EQ(parse_json("").error().line, 1u);
  EXPECT_EQ(parse_json("").error().column, 0u);
}

TEST(ParseJson, ValuesThatParse) {
  // White space around the value is accepted. The input has "b" first and the dump has "a" first,
  // because a plain nlohmann::json object keeps its keys sorted.
  EXPECT_EQ(parse_json(" {\"b\": 1, \"a\": [true, null]}\n").value().dump(),
            R"({"a":[true,null],"b":1})");
  // A member given twice counts once, the last winning.
  EXPECT_EQ(parse_json(R"({"a": 1, "a": 2})").value().dump(), R"({"a":2})");
  // Integers past 64 bits are numbers, not integers.
  EXPECT_FALSE(as_u64(parse_json("18446744073709551616").value()).has_value());
  // This is 2^64-1, the largest value as_u64 can return; the line above tries one more.
  EXPECT_EQ(as_u64(parse_json("18446744073709551615").value()), 18446744073709551615u);
  EXPECT_FALSE(as_u64(parse_json("-1").value()).has_value());
  // A whole value is not enough: written with a decimal point, the number is stored as a double
  // and refused.
  EXPECT_FALSE(as_u64(parse_json("1.0").value()).has_value());
}

// The three values of a fault are its kind, line and column, and the text prints the position for
// every kind, even 0 and 0.
TEST(JsonFault, TextByKind) {
  using Kind = JsonReadFault::Kind;
  EXPECT_EQ(qor_files::error::json_fault({Kind::wrong_kind, 0, 0}),
            "holds a value of the wrong kind (line 0, column 0)");
  EXPECT_EQ(qor_files::error::json_fault({Kind::unreadable, 3, 4}),
            "could not be read (line 3, column 4)");
  EXPECT_EQ(qor_files::error::json_fault({Kind::ends_early, 1, 0}),
            "ends too early (line 1, column 0)");
  EXPECT_EQ(qor_files::error::json_fault({Kind::not_json, 12, 7}),
            "is not JSON (line 12, column 7)");
}

TEST_F(QordirTest, UnreadableFilesAreIoErrors) {
  // A folder in the file's place exists, so it must not pass for a missing document.
  fs::create_directory(paths.family_json);
  auto r = read_json<FamilyJson>(paths.family_json);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<IndexError::Io>(), nullptr);
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->op, "read");
  EXPECT_EQ(r.error().code(), "io_error");
  EXPECT_TRUE(fs::is_directory(paths.family_json));

  // A pipe in a document's place is refused, not waited on.
  ASSERT_EQ(::mkfifo(paths.settings_json.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes. No writer exists here, so a
  // reader that opened it in the plain way would hang the test instead of failing it.
  auto pipe = read_json<nlohmann::json>(paths.settings_json);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().get_if<IndexError::Io>()->op, "read");
}

TEST_F(QordirTest, FamilyJsonRoundTrip) {
  const FamilyJson doc = sample_family(device(7));
  ASSERT_TRUE(sfs.write_json(paths.family_json, doc).has_value());
  const std::string written = read_file(paths.family_json);
  // Compared as text, because a parsed object would no longer show that "v" stands first or how
  // deep the indentation is.
  EXPECT_TRUE(written.starts_with("{\n  \"v\": 1,\n  \"family\": "));
  EXPECT_TRUE(written.ends_with("}\n"));
  EXPECT_EQ(read_json<FamilyJson>(paths.family_json).value(), doc);
}

TEST_F(QordirTest, FamilyJsonKeepsUnknownMembersAndNullKeyRef) {
  // Members in another order, an extra "note" (as a newer version may
  // write), and "fs" given twice.
  write_file(paths.family_json, R"({"note": "hand-written", "written_ms": 6, "fs": "apfs", "v": 1,
    "family": "f1", "genesis": "g1", "root_key": "r1", "family_name": "Berg", "device": "dabc",
    "role": "photo_home", "folder_instance": "00000000000000010000000000000002", "created_ms": 5,
    "key_ref": null, "album_folders": "none", "app_version": "0.1.0", "fs": "ext4"})");
  auto doc = read_json<FamilyJson>(paths.family_json);
  ASSERT_TRUE(doc.has_value()) << doc.error().debug();
  ASSERT_TRUE(doc->has_value());
  // The file says "apfs" first and "ext4" at its end; the last one counts.
  EXPECT_EQ((*doc)->fs, "ext4");
  EXPECT_TRUE((*doc)->key_ref.is_null());

  ASSERT_TRUE(sfs.write_json(paths.family_json, **doc).has_value());
  const std::string text = read_file(paths.family_json);
  // Only the member that FamilyJson does not know lands here. The nested braces make an object
  // with one pair, not an array.
  EXPECT_EQ((*doc)->unknown, nlohmann::json({{"note", "hand-written"}}));
  EXPECT_NE(text.find("\"key_ref\": null,"), std::string::npos);
  EXPECT_EQ(read_json<FamilyJson>(paths.family_json).value(), *doc);
  // The document's own members come back in their fixed order, whatever order the file had, and
  // the unknown one follows after them.
  EXPECT_EQ(text, R"({
  "v": 1,
  "family": "f1",
  "genesis": "g1",
  "root_key": "r1",
  "family_name": "Berg",
  "device": "dabc",
  "role": "photo_home",
  "folder_instance": "00000000000000010000000000000002",
  "created_ms": 5,
  "key_ref": null,
  "fs": "ext4",
  "album_folders": "none",
  "app_version": "0.1.0",
  "written_ms": 6,
  "note": "hand-written"
}
)");
}

// Every versioned document the library rewrites gives back, after its own
// members, the ones a newer version added: objects and all, as read. A
// newer member never takes the place of one the document writes itself.
TEST_F(QordirTest, RewrittenDocumentsKeepMembersOfNewerVersions) {
  // The type travels as an argument because a lambda's template parameter cannot be named in an
  // ordinary call. The text passed in must hold the "later" member below.
  const auto keeps = [&]<class Doc>(std::type_identity<Doc>, const fs::path& path,
                                    const std::string& text) {
    SCOPED_TRACE(path.filename().string());
    write_file(path, text);
    auto doc = read_json<Doc>(path);
    ASSERT_TRUE(doc.has_value()) << doc.error().debug();
    ASSERT_TRUE(doc->has_value());
    ASSERT_TRUE(sfs.write_json(path, **doc).has_value());
    // Parsed without the document type, so the check sees what is really in the file and not what
    // the type makes of it.
    const auto again = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(again.at("later"), nlohmann::json::parse(R"({"tier": 2, "list": [1, "a", null]})"));
    EXPECT_EQ(again.at("v"), 1);
    EXPECT_EQ(read_json<Doc>(path).value(), *doc);
  };
  const std::string later = R"("later": {"tier": 2, "list": [1, "a", null]})";
  // Drops the closing brace of kFamily, adds the extra member and closes the object again.
  keeps(std::type_identity<FamilyJson>{}, paths.family_json,
        kFamily.substr(0, kFamily.size() - 1) + ", " + later + "}");
  keeps(std::type_identity<Settings>{}, paths.settings_json,
        R"({"v": 1, "trash_days": 9, )" + later + "}");
  keeps(std::type_identity<AppConfig>{}, dir.path() / "config.json",
        R"({"v": 1, "main_folder": "/p", "device": "d", "folder_instance": "i", )" + later + "}");

  // The deleted-here list through its own load and save.
  write_file(paths.deleted_here, R"({"v": 1, "photos": [], )" + later + "}");
  auto list = DeletedHere::load(paths.deleted_here);
  ASSERT_TRUE(list.has_value());
  // The list changes between load and save, so the one photo found below proves that the file was
  // written anew and "later" was carried over.
  list->insert(qor_record::ids::Hash32{}, DeletedPhoto{1, "P/a.jpg", 2, std::nullopt});
  ASSERT_TRUE(list->save(paths.deleted_here, sfs).has_value());
  const auto saved = nlohmann::json::parse(read_file(paths.deleted_here));
  EXPECT_EQ(saved.at("later").at("tier"), 2);
  EXPECT_EQ(saved.at("photos").size(), 1u);
}
