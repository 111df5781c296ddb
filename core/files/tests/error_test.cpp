/*
 * Pins down what callers see of an IndexError: its code, its text, its debug form, its not-found
 * answer and its position in the variant. Errors are built through the factory functions io, json
 * and names_exhausted or straight from a variant struct, then read back through the accessors. The
 * expected strings and tags are literals, so rewording a message or reordering the variants fails
 * here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "qor/files/error.hpp"

using qor_files::error::IndexError;

namespace {
// Uses the system category, so the table below can set a raw errno beside the generic category's
// form of the same condition.
std::error_code sys(int e) { return {e, std::system_category()}; }
}  // namespace

TEST(IndexError, IoCodesAndTexts) {
  struct Case {
    std::error_code error;
    std::string_view code;
    bool not_found;
  };
  // ENOENT and EACCES share "io_error" and differ only in the not-found answer. ENOSPC gets a code
  // of its own, and it has to be recognised in both the system and the generic category.
  const Case cases[] = {
      {sys(ENOENT), "io_error", true},
      {sys(EACCES), "io_error", false},
      {sys(ENOSPC), "disk_full", false},
      {std::make_error_code(std::errc::no_space_on_device), "disk_full", false},
  };
  for (const auto& c : cases) {
    auto e = IndexError::io("read", "/some/file", c.error);
    EXPECT_EQ(e.code(), c.code) << c.error.message();
    EXPECT_EQ(e.is_not_found(), c.not_found) << c.error.message();
    // The text names the step and the system's words, never the path.
    EXPECT_EQ(e.message(), "read failed: " + c.error.message());
    // Stops the test on a null pointer, because the next line dereferences the same lookup.
    ASSERT_NE(e.get_if<IndexError::Io>(), nullptr);
    EXPECT_EQ(e.get_if<IndexError::Io>()->path, "/some/file");
  }
  EXPECT_EQ(IndexError::io("write", "x", sys(ENOSPC)).message(),
            "write failed: No space left on device");
}

TEST(IndexError, OtherVariants) {
  auto json = IndexError::json("/a/settings.json", "ends too early (line 3, column 1)");
  EXPECT_EQ(json.code(), "bad_file");
  EXPECT_EQ(json.message(), "JSON file: ends too early (line 3, column 1)");
  EXPECT_FALSE(json.is_not_found());

  qor_record::ids::Hash32 a, b;
  b.bytes[0] = 1;
  const IndexError mismatch(IndexError::HashMismatch{a, b});
  EXPECT_EQ(mismatch.code(), "hash_mismatch");
  EXPECT_EQ(mismatch.message(), "the file's hash does not match");

  auto names = IndexError::names_exhausted();
  EXPECT_EQ(names.code(), "name_taken");
  EXPECT_EQ(names.message(), "every name up to (9999) is taken");
  EXPECT_EQ(names.debug(), "NamesExhausted");
  EXPECT_EQ(fmt::format("{}", names), "every name up to (9999) is taken");
}

// Every variant's code, text and debug form, in the order of the tag.
TEST(IndexError, EveryVariantHasItsCodeTextAndDebugForm) {
  struct Case {
    IndexError error;
    // Position of the alternative in the variant that value() returns. The table covers 1, 3, 5
    // and 7 to 12; the checks after the loop add 0, 2, 4 and 6.
    std::size_t tag;
    std::string_view code;
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {IndexError::Sqlite{5, "database is locked"}, 1, "index_error",
       "index database: database is locked", "Sqlite(5, \"database is locked\")"},
      {IndexError::NewerVersion{"/p/.qor/settings.json", 3}, 3, "newer_version",
       "written by a newer version of the app (v 3)",
       "NewerVersion { path: \"/p/.qor/settings.json\", v: 3 }"},
      {IndexError::SizeMismatch{10, 7}, 5, "hash_mismatch",
       "the file has 7 bytes, 10 were announced", "SizeMismatch { expected: 10, actual: 7 }"},
      {IndexError::DiskFull{1, 2, 3}, 7, "disk_full",
       "disk guard: 1 bytes free, 2 needed, 3 must stay free",
       "DiskFull { free: 1, needed: 2, reserve: 3 }"},
      {IndexError::Locked{}, 8, "folder_locked",
       "the photo folder is open in the app on another computer or account", "Locked"},
      {IndexError::Unusable{"other_device"}, 9, "other_device",
       "the photo folder cannot be used: other_device", "Unusable(\"other_device\")"},
      {IndexError::NotFound{"album"}, 10, "not_found", "not found: album", "NotFound(\"album\")"},
      {IndexError::CarryClosed{}, 11, "carry_closed", "this computer takes no more photos to carry",
       "CarryClosed"},
      {IndexError::Invalid{"bad person id"}, 12, "invalid", "invalid: bad person id",
       "Invalid(\"bad person id\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.value().index(), c.tag) << c.text;
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Within this table only NotFound, tag 10, counts as not found; the other way to get that
    // answer is an Io error holding ENOENT, as tested above.
    EXPECT_EQ(c.error.is_not_found(), c.tag == 10) << c.text;
  }
  EXPECT_EQ(IndexError::io("read", "x", sys(ENOENT)).value().index(), 0u);
  EXPECT_EQ(IndexError::json("x", "w").value().index(), 2u);
  EXPECT_EQ(IndexError(IndexError::HashMismatch{}).value().index(), 4u);
  EXPECT_EQ(IndexError::names_exhausted().value().index(), 6u);
}
