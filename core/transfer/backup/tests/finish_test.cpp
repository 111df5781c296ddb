// Finishing real part files: checked against the file_done, then placed,
// refused or kept quiet.

#include <gtest/gtest.h>

#include "computer_fixture.hpp"
#include "qor/testkit/command.hpp"

namespace computer_test {
namespace {

class Finish : public ComputerTest {
 protected:
  // A part of `bytes` begun for the item and written whole.
  Transfer part_of(Shared& s, const std::string& id, std::uint64_t kind, const std::string& bytes,
                   std::uint64_t announced) {
    msg::FileHeader h{id, kind, 0, announced, std::nullopt};
    auto t = begin_part(s, h);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().debug());
    EXPECT_TRUE(t->write(bytes).has_value());
    return std::move(*t);
  }
  static msg::FileDone done_of(const std::string& id, std::uint64_t kind,
                               const std::string& bytes) {
    return msg::FileDone{id, kind, qor_record::crypto::blake3_256(bytes), bytes.size()};
  }
  static FileOutcome::Refused refused(const FileOutcome& o) {
    const auto* r = std::get_if<FileOutcome::Refused>(&o.value);
    EXPECT_NE(r, nullptr);
    return r ? *r : FileOutcome::Refused{};
  }
  bool part_files_left() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(paths.incoming, ec)) {
      if (e.is_regular_file()) return true;
    }
    return false;
  }
};

TEST_F(Finish, CheckedBytesAreStoredAndFaultsRefusedWithTheirAdvice) {
  auto s = session();
  const std::string bytes = jpeg_bytes(1);

  // A hash that does not match: sent again from the start; part and sidecar gone.
  auto wrong = done_of("a", 1, bytes);
  wrong.hash = qor_record::crypto::blake3_256("other");
  auto r = refused(finalize(*s, part_of(*s, "a", 1, bytes, bytes.size()), std::nullopt, wrong));
  EXPECT_EQ(r.code, ErrorCode::hash_mismatch);
  EXPECT_EQ(r.retry, 1u);
  EXPECT_EQ(r.item_id, "a");
  EXPECT_FALSE(part_files_left());

  // One byte short of the announced size.
  const std::string short_bytes = bytes.substr(0, bytes.size() - 1);
  r = refused(finalize(*s, part_of(*s, "b", 1, short_bytes, bytes.size()), std::nullopt,
                       done_of("b", 1, short_bytes)));
  EXPECT_EQ(r.code, ErrorCode::malformed);
  EXPECT_EQ(r.retry, 1u);

  // Whole and right: stored as a bytes of the library.
  auto stored_outcome =
      finalize(*s, part_of(*s, "c", 1, bytes, bytes.size()), std::nullopt, done_of("c", 1, bytes));
  const auto* st = std::get_if<FileOutcome::Stored>(&stored_outcome.value);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->hash, qor_record::crypto::blake3_256(bytes));
  EXPECT_EQ(st->bytes, bytes.size());
  EXPECT_FALSE(st->already_there);
  EXPECT_TRUE(photo(st->hash).has_value());
}

TEST_F(Finish, PhonePreviewsAreTakenOnlyWhereTheAnswersAskedForThem) {
  auto s = session();
  const std::string original = png_bytes(3);
  const std::string preview = jpeg_bytes(4);

  // The answer marked the item; once stored its hash accepts the preview.
  decide_page(*s, {item("p", "heic", 1, original.size())});
  auto placed = finalize(*s, part_of(*s, "p", 1, original, original.size()), std::nullopt,
                         done_of("p", 1, original));
  const auto* st = std::get_if<FileOutcome::Stored>(&placed.value);
  ASSERT_NE(st, nullptr);
  {
    std::lock_guard lock(s->preview.mu);
    EXPECT_TRUE(s->preview.hashes.contains(st->hash));
    EXPECT_FALSE(s->preview.items.contains("p"));
  }
  auto quiet = finalize(*s, part_of(*s, "p", 2, preview, preview.size()), st->hash,
                        done_of("p", 2, preview));
  EXPECT_TRUE(std::holds_alternative<FileOutcome::Quiet>(quiet.value));

  // A preview nobody asked for, and one without its photo's hash.
  const Hash32 other = qor_record::crypto::blake3_256("other photo");
  auto r = refused(
      finalize(*s, part_of(*s, "q", 2, preview, preview.size()), other, done_of("q", 2, preview)));
  EXPECT_EQ(r.code, ErrorCode::malformed);
  EXPECT_EQ(r.retry, 3u);
  // Refused for good: nothing is left to resume.
  EXPECT_FALSE(part_files_left());
  r = refused(finalize(*s, part_of(*s, "q", 2, preview, preview.size()), std::nullopt,
                       done_of("q", 2, preview)));
  EXPECT_EQ(r.retry, 3u);

  // A carry session takes no previews.
  auto carry = session(true);
  r = refused(finalize(*carry, part_of(*carry, "c", 2, preview, preview.size()), other,
                       done_of("c", 2, preview)));
  EXPECT_EQ(r.code, ErrorCode::feature_missing);
  EXPECT_EQ(r.retry, 3u);
  auto carried = finalize(*carry, part_of(*carry, "d", 1, original, original.size()), std::nullopt,
                          done_of("d", 1, original));
  EXPECT_TRUE(std::holds_alternative<FileOutcome::Stored>(carried.value));
}

// A Viewer's carry session over its library's own carry folder: the photo
// is carried beside the library, not stored in it; the same photo again is
// carried already; a closed intake is told to the phone as busy, and its
// part stays to be sent on later.
TEST_F(Finish, TheLibrarysCarryFolderCarriesThePhotoAndTellsAClosedIntake) {
  auto s = std::make_unique<Shared>(*lib, clock, phone, person(5), table,
                                    std::make_shared<const LibraryCarry>(*lib));
  const std::string bytes = jpeg_bytes(6);
  const Hash32 hash = qor_record::crypto::blake3_256(bytes);
  auto first =
      finalize(*s, part_of(*s, "e", 1, bytes, bytes.size()), std::nullopt, done_of("e", 1, bytes));
  const auto* st = std::get_if<FileOutcome::Stored>(&first.value);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->hash, hash);
  EXPECT_FALSE(st->already_there);
  auto carried = lib->carried();
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].hash, hash);
  EXPECT_EQ(carried[0].device, phone);
  EXPECT_EQ(qor_testkit::read_file(carried[0].path), bytes);
  EXPECT_FALSE(photo(hash).has_value());
  EXPECT_FALSE(part_files_left());

  auto again = finalize(*s, part_of(*s, "e2", 1, bytes, bytes.size()), std::nullopt,
                        done_of("e2", 1, bytes));
  st = std::get_if<FileOutcome::Stored>(&again.value);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->already_there);
  EXPECT_EQ(lib->carried().size(), 1u);
  qor_library::core::Offer offer{bytes.size(), "e3", std::nullopt, phone, 0, hash};
  auto decided = s->carry->decide_carry(offer);
  ASSERT_TRUE(decided.has_value());
  EXPECT_TRUE(std::holds_alternative<qor_library::core::Decision::AlreadyHere>(decided->value));

  lib->carry_close_intake();
  const std::string other = jpeg_bytes(7);
  auto r = refused(
      finalize(*s, part_of(*s, "f", 1, other, other.size()), std::nullopt, done_of("f", 1, other)));
  EXPECT_EQ(r.code, ErrorCode::busy);
  EXPECT_EQ(r.retry, msg::retry::later);
  EXPECT_TRUE(part_files_left());
  EXPECT_EQ(lib->carried().size(), 1u);
}

TEST_F(Finish, AnIndexThatRefusesThePhotoLeavesTheLibraryUnchanged) {
  const auto r = qor_testkit::run_command("sqlite3 '" + paths.index.string() +
                                          "' \"CREATE TRIGGER no_photos BEFORE INSERT ON photos "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;\"");
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = session();
  const std::string bytes = jpeg_bytes(9);
  auto out = refused(
      finalize(*s, part_of(*s, "t", 1, bytes, bytes.size()), std::nullopt, done_of("t", 1, bytes)));
  EXPECT_EQ(out.code, ErrorCode::io_error);
  EXPECT_EQ(out.retry, 2u);
  EXPECT_FALSE(photo(qor_record::crypto::blake3_256(bytes)).has_value());
}

}  // namespace
}  // namespace computer_test
