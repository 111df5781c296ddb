/*
 * Checks transfer IDs against the command-line tools b3sum and base32, so that the expected values
 * do not come from the code under test. An ID is "t" and the first 16 bytes of a BLAKE3 hash over
 * a kind byte and a key, in lower-case base32. The last test hands malformed IDs to the store of
 * incoming files, which must refuse them before it touches the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_library::incoming;
using qor_incoming_test::shell;

TEST(TransferId, MatchesB3sumAndBase32OfTheKindByteAndTheKey) {
  // 16 bytes are 128 bits, and at 5 bits a character that makes 26 characters once the "=" padding
  // is gone; with the "t" in front, 27.
  const std::string expected =
      "t" +
      shell("printf '\\001key' | b3sum --raw -l 16 | base32 | tr A-Z a-z | tr -d =").substr(0, 26);
  ASSERT_EQ(expected.size(), 27u);
  EXPECT_EQ(transfer_id(1, "key"), expected);
  EXPECT_EQ(item_transfer_id(1, "key"), expected);

  qor_record::ids::Hash32 h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7);
  qor_testkit::TempDir dir("qor-incoming");
  const auto input = dir.path() / "input";
  std::string bytes(1, '\x02');
  // The length is given because the first byte of h is zero and would otherwise end the text. The
  // input is the kind byte and the raw hash bytes, not the hash's hex text.
  bytes.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
  qor_testkit::write_file(input, bytes);
  const std::string by_content =
      "t" + shell("b3sum --raw -l 16 '" + input.string() + "' | base32 | tr A-Z a-z | tr -d =")
                .substr(0, 26);
  EXPECT_EQ(content_transfer_id(2, h), by_content);
}

TEST(TransferId, SameInputSameIdAndKindsDiffer) {
  EXPECT_EQ(transfer_id(1, "IMG_1.HEIC"), transfer_id(1, "IMG_1.HEIC"));
  EXPECT_NE(transfer_id(1, "IMG_1.HEIC"), transfer_id(2, "IMG_1.HEIC"));
  // An empty key still gives a valid ID, since the kind byte is hashed in any case.
  EXPECT_TRUE(is_transfer_id(transfer_id(3, "")));
}

TEST(TransferId, TextsThatAreNotIdsAreRefusedAndTouchNothing) {
  const std::string good = transfer_id(1, "x");
  qor_testkit::TempDir dir("qor-incoming");
  Incoming in(dir.path() / "incoming",
              qor_files::OwnChanges::make(qor_clock::SystemClock::shared()));
  const auto dev = qor_incoming_test::device(7);
  // Six of the texts are a good ID with one change, so each shows that its own rule is checked:
  // length, first letter or alphabet. Base32 uses a to z and 2 to 7, so "1" is outside it.
  const std::string refused[] = {
      good.substr(0, 26),                          // 26 characters
      good + "a",                                  // 28
      "u" + good.substr(1),                        // another first letter
      good.substr(0, 10) + "/" + good.substr(11),  // a folder step
      good.substr(0, 26) + "A",                    // upper case
      good.substr(0, 26) + "1",                    // not in the alphabet
      "t" + std::string(26, '.'),
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_transfer_id(bad));
    PartMeta meta;
    meta.transfer = bad;
    meta.expected_size = 10;
    auto begun = in.begin(dev, meta, 1);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().code(), "invalid");
    EXPECT_EQ(begun.error().message(), "invalid: transfer ID");
    EXPECT_FALSE(in.resume_offset(dev, meta));
    EXPECT_EQ(in.discard(dev, bad).error().code(), "invalid");
    // Neither the constructor nor a refused call may create the folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "incoming"));
  }
}

}  // namespace
