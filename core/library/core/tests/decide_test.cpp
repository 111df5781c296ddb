/*
 * Checks the answers given to a device that offers a photo: take it, resume a partial file, ask
 * for the hash first, or refuse it as already here, deleted here or too large for the drive. The
 * tests first put photo rows, deletions, a partial file or a changed family in place. Then decide
 * is asked with an offer whose size and hash may both be absent, or need with a size alone.
 */
#include "qor/library/incoming/transfer_id.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace {

class DecideTest : public StoreTest {
 protected:
  // Offers share one item and one device, so a partial file left for one also belongs to the later
  // ones. In a longer test the order of the checks therefore matters.
  Offer offer(std::optional<std::uint64_t> size, std::optional<Hash32> hash) {
    Offer o;
    o.size = size;
    o.item_id = "item-1";
    o.device = phone;
    o.modified_ms = 123;
    o.hash = hash;
    return o;
  }
  // The partial file a backup of `o` left behind, holding `held` bytes.
  void leave_partial(const Offer& o, std::uint64_t held) {
    // Written through a separate Incoming on the same folder, so the library has to find the
    // partial file there. The offer must have a size, which is read below without a check.
    auto in = qor_library::incoming::Incoming(paths.incoming, qor_files::OwnChanges::make(clock));
    qor_library::incoming::PartMeta meta;
    meta.transfer =
        qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal, o.item_id);
    meta.purpose = "backup";
    meta.source = o.device.text();
    meta.source_item = o.item_id;
    meta.source_modified_ms = static_cast<std::int64_t>(o.modified_ms);
    meta.expected_size = *o.size;
    if (o.hash) meta.expected_hash = o.hash->text();
    meta.kind = "original";
    meta.file_name = "IMG_1.jpg";
    auto opened = in.begin(o.device, meta, clock->wall_ms());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    ASSERT_TRUE(opened->write(std::string(held, 'x')).has_value());
  }
  Decision decide(const Offer& o) { return lib->decide(o).value(); }
};

TEST_F(DecideTest, Answers) {
  const Hash32 deleted = qor_record::crypto::blake3_256("deleted");
  const Hash32 here = qor_record::crypto::blake3_256("here");
  const Hash32 missing = qor_record::crypto::blake3_256("missing");
  const Hash32 unknown = qor_record::crypto::blake3_256("unknown");
  delete_here(deleted, 500);
  put_photo(photo_row(here, 700, ix::photo_status::kHere));
  put_photo(photo_row(missing, 900, ix::photo_status::kMissing));

  EXPECT_EQ(decide(offer(10, deleted)), Decision{Decision::DeletedHere{}});
  EXPECT_EQ(decide(offer(700, here)), Decision{Decision::AlreadyHere{here}});
  EXPECT_EQ(decide(offer(std::nullopt, std::nullopt)), Decision{Decision::Take{}});
  // Without a hash, a size that matches a known photo calls for the hash: 700 is the photo here
  // and 500 the deleted one. No row has 501, so that offer is taken at once.
  EXPECT_EQ(decide(offer(700, std::nullopt)), Decision{Decision::HashFirst{}});
  EXPECT_EQ(decide(offer(500, std::nullopt)), Decision{Decision::HashFirst{}});
  EXPECT_EQ(decide(offer(501, std::nullopt)), Decision{Decision::Take{}});
  EXPECT_EQ(decide(offer(501, unknown)), Decision{Decision::Take{}});

  // A missing photo is taken whole even with a partial file of its item.
  leave_partial(offer(900, missing), 100);
  EXPECT_EQ(decide(offer(900, missing)), Decision{Decision::Take{}});
}

TEST_F(DecideTest, MatchingPartialResumes) {
  const Offer o = offer(1000, std::nullopt);
  leave_partial(o, 300);
  EXPECT_EQ(decide(o), Decision{Decision::Resume{300}});
}

TEST_F(DecideTest, Fat32LimitComesBeforeTheGuard) {
  auto f = read_family();
  f.fs = "fat32";
  // The family file is changed while the library is closed, and opening it again brings in the new
  // name.
  lib.reset();
  write_family(f);
  reopen();
  // This is 2^32, one byte more than a FAT32 file can hold.
  EXPECT_EQ(lib->need(4'294'967'296ULL).value(), Decision{Decision::TooLargeForDrive{}});
  const auto below = lib->need(4'294'967'295ULL).value();
  // Just under the limit the answer may still depend on the free space of the machine, so only the
  // size refusal is ruled out.
  EXPECT_NE(below, Decision{Decision::TooLargeForDrive{}});
  EXPECT_EQ(lib->need(1).value(), Decision{Decision::Take{}});
}

}  // namespace
