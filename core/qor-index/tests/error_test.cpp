/*
 * Checks the codes, messages and not-found answers of index errors, first for Io errors over a
 * table of system errors, then for the other variants. The codes and messages are compared word
 * for word, so changing one in the error type means changing it here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "qor/index/error.hpp"

using qor_index::error::IndexError;

namespace {
// Wraps an errno number in the system category, as failed system calls are usually reported.
std::error_code sys(int e) { return {e, std::system_category()}; }
}  // namespace

TEST(IndexError, IoCodesAndTexts) {
  struct Case {
    std::error_code error;
    std::string_view code;
    bool not_found;
  };
  // The full disk appears twice, once in the system and once in the generic category, because both
  // must give "disk_full". EACCES shows that an ordinary failure is neither that nor not-found.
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
    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(e.get_if<IndexError::Io>(), nullptr);
    EXPECT_EQ(e.get_if<IndexError::Io>()->path, "/some/file");
  }
  // Spells out the system's words for ENOSPC, so it relies on the C library's English text.
  EXPECT_EQ(IndexError::io("write", "x", sys(ENOSPC)).message(),
            "write failed: No space left on device");
}

TEST(IndexError, OtherVariants) {
  auto json = IndexError::json("/a/settings.json", "ends too early (line 3, column 1)");
  EXPECT_EQ(json.code(), "bad_file");
  EXPECT_EQ(json.message(), "JSON file: ends too early (line 3, column 1)");
  // Only Io errors can count as not found.
  EXPECT_FALSE(json.is_not_found());

  qor_log::ids::Hash32 a, b;
  b.bytes[0] = 1;
  const IndexError mismatch(IndexError::HashMismatch{a, b});
  EXPECT_EQ(mismatch.code(), "hash_mismatch");
  EXPECT_EQ(mismatch.message(), "the file's hash does not match");

  auto names = IndexError::names_exhausted();
  EXPECT_EQ(names.code(), "name_taken");
  EXPECT_EQ(names.message(), "every name up to (9999) is taken");
  EXPECT_EQ(names.debug(), "NamesExhausted");
  // Formatting the error itself gives the message, not the debug text.
  EXPECT_EQ(fmt::format("{}", names), "every name up to (9999) is taken");
}
