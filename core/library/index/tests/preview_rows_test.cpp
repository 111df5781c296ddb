/*
 * Checks how the index stores, looks up, batches and deletes preview rows, and how it picks the
 * JPEGs and videos that still need previews. Writes go through the fixture's open index. Reads
 * come back either through that same handle or through the sqlite3 tool, which opens the file by
 * itself and so sees only what was committed. The two listing tests state the expected rows by
 * hand and then compare the answer with a separately written SQL query. The batch tests make one
 * row fail, nest a transaction or kill a writing process, then look for rows left behind.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "rows_support.hpp"

namespace qor_library::index::preview_rows_test {
namespace {

using qor_record::ids::Hash32;
using test::file_at;
using test::hash_of;
using test::hex_upper;
using test::lines;
using test::PhotoSpec;
using test::RowsTest;

class PreviewRows : public RowsTest {
 protected:
  // Goes through the sqlite3 tool rather than the index, so a wrong read in the index cannot hide
  // a wrong write. The fixed order lets whole tables be compared as text.
  std::string table() {
    return cli("SELECT hex(hash), px, bytes, made_by, made_ms FROM previews ORDER BY hash, px");
  }
  // Has to match the tool's output exactly: upper-case hex, columns parted by a bar, in the column
  // order of table().
  static std::string row_text(const PreviewRow& r) {
    return fmt::format("{}|{}|{}|{}|{}", hex_upper(r.hash), r.px, r.bytes, r.made_by, r.made_ms);
  }
  // Makes every insert into previews with 666 bytes fail.
  void refuse_666() {
    // The trigger stays in the file for the rest of the test, and the text 'refused' lets a test
    // tell this failure from another one.
    exec(
        "CREATE TRIGGER test_refuse BEFORE INSERT ON previews WHEN NEW.bytes = 666 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
};

TEST_F(PreviewRows, SingleWritesAndLookUps) {
  const auto h = hash_of(1);
  ASSERT_TRUE(index().upsert_preview({h, 1600, 50000, preview_maker::kPhone, 100}));
  ASSERT_TRUE(index().upsert_preview({h, 1600, 80000, preview_maker::kOnDemand, 200}));
  // The second upsert took over bytes, maker and time, since hash and size together name one row.
  // The 4 is the stored value of kOnDemand.
  EXPECT_EQ(table(), row_text({h, 1600, 80000, 4, 200}));

  // False means a row was already there. The table check below shows that its 80000 bytes were not
  // overwritten with 1.
  EXPECT_FALSE(index().insert_preview_if_absent({h, 1600, 1, 1, 1}).value());
  // SQLite integers are signed 64-bit, so a count above 9223372036854775807 is stored as that
  // largest value instead of wrapping to -1.
  EXPECT_TRUE(index().insert_preview_if_absent({h, 320, UINT64_MAX, 1, 300}).value());
  EXPECT_EQ(table(), row_text({h, 320, 9223372036854775807ull, 1, 300}) + "\n" +
                         row_text({h, 1600, 80000, 4, 200}));

  EXPECT_EQ(index().preview_sizes(h).value(), (std::vector<std::uint32_t>{320, 1600}));
  EXPECT_TRUE(index().preview_sizes(hash_of(2)).value().empty());
  EXPECT_EQ(index().previews_of_maker(preview_maker::kOnDemand, 1600).value(),
            (std::vector<PreviewOfMaker>{{h, 80000, 200}}));
  // The 320 row exists but has maker 1, so both maker and size must match.
  EXPECT_TRUE(index().previews_of_maker(preview_maker::kOnDemand, 320).value().empty());

  auto all = index().all_previews().value();
  // Sorted here so that the test does not depend on the order in which all_previews returns its
  // rows.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.px < b.px; });
  EXPECT_EQ(all, (std::vector<PreviewKind>{{h, 320, 1}, {h, 1600, 4}}));

  ASSERT_TRUE(index().delete_preview(h, 1600));
  // Deleting a row that is already gone counts as success.
  ASSERT_TRUE(index().delete_preview(h, 1600));
  EXPECT_EQ(cli("SELECT px FROM previews"), "320");
}

TEST_F(PreviewRows, SizesOfManyHashesAtOnce) {
  // More hashes than one statement takes, some without previews, one twice.
  std::vector<Hash32> asked;
  for (std::uint8_t n = 1; n <= 150; ++n) {
    // The first 31 bytes are n, so the 150 hashes differ whatever the last byte is. The cast wraps
    // that byte: n = 150 gives 1050, stored as 26.
    const auto h = hash_of(n, static_cast<std::uint8_t>(n * 7));
    asked.push_back(h);
    // The two conditions give four cases: n = 1 has only 1600, n = 2 has both sizes, n = 3 has
    // none and n = 6 has only 320.
    if (n % 3 != 0) {
      ASSERT_TRUE(index().upsert_preview({h, 1600, 9, 2, 1}));
    }
    if (n % 2 == 0) {
      ASSERT_TRUE(index().upsert_preview({h, 320, 8, 1, 1}));
    }
  }
  // The entry at position 3 is n = 4, now asked for a second time at position 150. It must get its
  // own full answer there too.
  asked.push_back(asked[3]);
  asked.push_back(hash_of(200));
  auto sizes = index().preview_sizes_of(asked);
  ASSERT_TRUE(sizes) << sizes.error().debug();
  // The answer runs parallel to the question: one list for each hash asked, in the same order,
  // with an empty list where there are no rows.
  ASSERT_EQ(sizes->size(), asked.size());
  for (std::size_t k = 0; k < asked.size(); ++k)
    EXPECT_EQ((*sizes)[k], index().preview_sizes(asked[k]).value()) << k;
  // Position k holds n = k + 1, so positions 1, 2 and 5 are n = 2, 3 and 6.
  EXPECT_EQ((*sizes)[1], (std::vector<std::uint32_t>{320, 1600}));
  EXPECT_EQ((*sizes)[2], std::vector<std::uint32_t>{});
  EXPECT_EQ((*sizes)[5], std::vector<std::uint32_t>{320});
  // A short batch, and none.
  EXPECT_EQ(index().preview_sizes_of(std::span(asked).subspan(0, 1)).value(),
            (std::vector<std::vector<std::uint32_t>>{{1600}}));
  EXPECT_TRUE(index().preview_sizes_of({}).value().empty());
}

TEST_F(PreviewRows, StoredValuesOutOfRange) {
  exec("INSERT INTO previews VALUES (X'01', 320, 5, 1, 0)");  // short hash: dropped
  // A negative byte count can be stored but not returned as an unsigned number. It reads as 0, and
  // the row is kept.
  exec(fmt::format("INSERT INTO previews VALUES (X'{}', 320, -7, 1, 0)", hash_of(3).text()));
  EXPECT_EQ(index().previews_of_maker(1, 320).value(),
            (std::vector<PreviewOfMaker>{{hash_of(3), 0, 0}}));
  EXPECT_EQ(index().all_previews().value().size(), 1u);
  // 4294967296 is one more than a 32-bit size can hold. Cutting it down would give a size of 0, so
  // the read must fail instead.
  exec(fmt::format("INSERT INTO previews VALUES (X'{}', 4294967296, 1, 1, 0)", hash_of(4).text()));
  auto sizes = index().preview_sizes(hash_of(4));
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sqlite_primary(sizes.error()), sqlite_code::kMismatch);
  // Hash 3 has a good size, yet one bad row among the hashes asked for fails the whole batch.
  const Hash32 four[] = {hash_of(3), hash_of(4)};
  auto batch = index().preview_sizes_of(four);
  ASSERT_FALSE(batch);
  EXPECT_EQ(sqlite_primary(batch.error()), sqlite_code::kMismatch);
  EXPECT_FALSE(index().all_previews());
}

TEST_F(PreviewRows, BatchesWriteAllOrNothing) {
  const auto a = hash_of(1), b = hash_of(2), c = hash_of(3);
  ASSERT_TRUE(index().upsert_preview({b, 320, 10, 1, 1}));
  const PreviewRow three[] = {{a, 320, 11, 1, 5}, {b, 320, 12, 1, 5}, {c, 320, 13, 1, 5}};
  // Only a and c are new, so the count is 2 and not the 3 rows passed in.
  EXPECT_EQ(index().insert_previews_if_absent(three).value(), 2u);
  // In hash order the middle value belongs to b, which keeps its earlier 10 and does not take 12.
  EXPECT_EQ(cli("SELECT group_concat(bytes) FROM (SELECT bytes FROM previews ORDER BY hash)"),
            "11,10,13");
  EXPECT_EQ(index().insert_previews_if_absent({}).value(), 0u);
  ASSERT_TRUE(index().upsert_previews({}));

  refuse_666();
  const std::string before = table();
  // The refused row stands in the middle: a goes in before the failure and has to be taken back,
  // and c must not be written after it.
  const PreviewRow failing[] = {{a, 1600, 1, 1, 5}, {b, 1600, 666, 1, 5}, {c, 1600, 1, 1, 5}};
  auto up = index().upsert_previews(failing);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message().find("refused"), std::string::npos);
  auto ins = index().insert_previews_if_absent(failing);
  ASSERT_FALSE(ins);
  // One comparison covers both failed calls, because neither may have changed the table.
  EXPECT_EQ(table(), before);
}

TEST_F(PreviewRows, ABatchInsideAnOpenTransactionFailsAtBegin) {
  const PreviewRow one[] = {{hash_of(1), 320, 1, 1, 5}};
  // An empty upsert batch opens no transaction, so it cannot fail here.
  auto r = index().with_tx([&](Index& ix) -> Result<void> {
    EXPECT_TRUE(ix.upsert_previews({}));
    auto up = ix.upsert_previews(one);
    EXPECT_FALSE(up);
    // Unlike the empty upsert, an empty insert batch still begins a transaction, and SQLite
    // refuses to begin one inside another.
    auto ins = ix.insert_previews_if_absent({});
    EXPECT_FALSE(ins);
    if (ins) return {};
    // Handing the error on makes with_tx fail with it, so the check on the SQLite code below sees
    // the refused begin itself.
    return std::unexpected(ins.error());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite_primary(r.error()), sqlite_code::kError);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM previews"), "0");
}

TEST_F(PreviewRows, AProcessKilledInsideABatchLeavesNoneOfItsRows) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The child's own handle on the same file; its third row signals the
    // parent and hangs there, with two rows written.
    auto child = Index::open(path(), test::test_init(), test::kNow);
    // The child leaves with _exit everywhere, so it never returns into the test runner it copied
    // from the parent. The differing exit codes tell which step it reached.
    if (!child) ::_exit(2);
    auto& ix = child->first;
    // A TEMP trigger belongs to the child's connection and is not stored in the index file, so the
    // parent does not meet it on reopening.
    if (!ix.conn().exec(
            fmt::format("CREATE TEMP TRIGGER hang AFTER INSERT ON main.previews WHEN NEW.bytes = 3 "
                        "BEGIN SELECT qor_test_hang({}); END",
                        pipe_fds[1]))) {
      ::_exit(3);
    }
    const PreviewRow rows[] = {{hash_of(1), 320, 1, 1, 5},
                               {hash_of(2), 320, 2, 1, 5},
                               {hash_of(3), 320, 3, 1, 5},
                               {hash_of(4), 320, 4, 1, 5}};
    (void)ix.insert_previews_if_absent(rows);
    ::_exit(4);
  }
  ::close(pipe_fds[1]);
  char byte = 0;
  // Blocks until the child reports from its third row. The parent has closed its own write end, so
  // a child that ends early gives 0 bytes here instead of a wait without end.
  ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1) << "the child did not reach its batch";
  ::close(pipe_fds[0]);
  // SIGKILL cannot be caught, so the child gets no chance to roll back. Whatever it wrote must be
  // undone by the next reader of the file.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that had exited by itself, with code 2, 3 or 4, would fail here, so the kill is known
  // to have hit an unfinished batch.
  ASSERT_TRUE(WIFSIGNALED(status));

  // Closes the old handle first. The argument of emplace is evaluated before the old value is
  // destroyed, so without this line both would be open at once.
  index_.reset();
  index_.emplace(std::move(test::open_ok(path()).first));
  EXPECT_TRUE(index().all_previews().value().empty());
  EXPECT_EQ(cli("SELECT COUNT(*) FROM previews"), "0");
  EXPECT_EQ(cli("PRAGMA integrity_check"), "ok");
}

TEST_F(PreviewRows, JpegsWithoutBothPreviews) {
  struct Photo {
    Hash32 hash;
    std::optional<std::int64_t> capture;
    std::int64_t status;
    std::string mime;
    std::vector<std::uint32_t> previews;
    std::vector<std::pair<std::string, std::uint8_t>> files;  // path, state
  };
  const std::vector<Photo> photos = {
      {hash_of(1), 100, 1, "image/jpeg", {1600}, {{"a/2.jpg", 1}, {"a/10.jpg", 1}, {"a/0.jpg", 2}}},
      {hash_of(2), 300, 1, "image/jpeg", {}, {{"b/1.jpg", 1}}},
      {hash_of(3), std::nullopt, 1, "image/jpeg", {320}, {{"c/1.jpg", 1}}},
      {hash_of(4), 100, 1, "image/jpeg", {}, {{"d/1.jpg", 1}}},                  // ties with hash 1
      {hash_of(5), 100, 1, "image/jpeg", {320, 1600}, {{"e/1.jpg", 1}}},         // both previews
      {hash_of(6), 100, 1, "image/jpeg", {}, {{"f/1.jpg", 2}, {"f/2.jpg", 3}}},  // no present file
      {hash_of(7), 100, 2, "image/jpeg", {}, {{"g/1.jpg", 1}}},                  // held elsewhere
      {hash_of(8), 100, 1, "image/heic", {}, {{"h/1.heic", 1}}},                 // not a JPEG
  };
  for (const auto& p : photos) {
    add_photo(PhotoSpec(p.hash).captured(p.capture).with_status(p.status));
    exec(fmt::format("UPDATE photos SET mime = '{}' WHERE hash = X'{}'", p.mime, p.hash.text()));
    for (auto px : p.previews) {
      ASSERT_TRUE(index().upsert_preview({p.hash, px, 1, 2, 1}));
    }
    for (const auto& [path, state] : p.files)
      add(file_at(path, state, file_area::kPersonFolder, p.hash));
  }
  // Newest capture first, with a missing time sorted as the very newest; equal times go by hash
  // descending, so 4 comes before 1. Hash 1 shows a/10.jpg because paths compare as text, where
  // "10" sorts before "2", and a/0.jpg is left out for its state 2.
  const std::vector<JpegWithoutPreviews> want = {
      {hash_of(3), kNoCaptureTime, "c/1.jpg"},
      {hash_of(2), 300, "b/1.jpg"},
      {hash_of(4), 100, "d/1.jpg"},
      {hash_of(1), 100, "a/10.jpg"},
  };
  const auto got = index().jpegs_without_previews().value();
  EXPECT_EQ(got, want);
  std::vector<std::string> texts;
  for (const auto& j : got)
    texts.push_back(fmt::format("{}|{}|{}", hex_upper(j.hash), j.capture_ms, j.rel_path));
  // Says the same rule in other words: fewer than two preview rows, status 1, JPEG, and at least
  // one file with state 1. The inner min() is NULL when no such file exists, which drops hash 6.
  EXPECT_EQ(lines(texts), cli("SELECT hex(p.hash), coalesce(p.capture_ms, 9223372036854775806), "
                              "(SELECT min(rel_path) FROM files "
                              "WHERE hash = p.hash AND state = 1) AS path FROM photos p WHERE "
                              "status = 1 AND mime = 'image/jpeg' AND "
                              "path IS NOT NULL AND (SELECT COUNT(*) FROM previews WHERE hash = "
                              "p.hash) < 2 ORDER BY 2 DESC, p.hash "
                              "DESC"));
}

TEST_F(PreviewRows, VideosThatNeedPreviewsMadeHere) {
  constexpr std::int64_t kCutoff = 10'000;
  struct Video {
    std::uint8_t n;
    std::int64_t source;
    bool device;
    std::int64_t received;
    std::optional<std::int64_t> capture;
    bool preview;
    std::int64_t status;
    // The two flags are the expected answers: whether the video is listed when no cutoff is given,
    // and when kCutoff is.
    bool without_cutoff;
    bool with_cutoff;
  };
  const Video videos[] = {
      // n  source device received capture  preview status  none   cutoff
      {1, 1, true, 9'999, 50, false, 1, false, true},             // phone, before the cutoff
      {2, 1, true, 10'000, 40, false, 1, false, false},           // phone, at the cutoff
      {3, 4, true, 20'000, 30, false, 1, true, true},             // camera, even with a device
      {4, 1, false, 20'000, std::nullopt, false, 1, true, true},  // found, no device
      {5, 2, false, 1, 20, false, 1, false, false},               // found, from another computer
      {6, 2, true, 1, 20, false, 1, false, false},                // another computer
      {7, 4, true, 1, 60, true, 1, false, false},                 // has a preview
      {8, 4, true, 1, 70, false, 2, false, false},                // not here
      {9, 4, true, 1, 30, false, 1, true, true},                  // ties with 3 on capture
  };
  for (const auto& v : videos) {
    auto spec =
        PhotoSpec(hash_of(v.n)).received(v.received).captured(v.capture).with_status(v.status);
    spec.media = 2;
    spec.mime = "video/quicktime";
    spec.source = v.source;
    spec.has_source_device = v.device;
    add_photo(spec);
    if (v.preview) {
      ASSERT_TRUE(index().upsert_preview({hash_of(v.n), 320, 1, 1, 1}));
    }
  }
  // Source 4 is enough to list a video, so this photo shows that the media kind is checked as
  // well.
  add_photo(PhotoSpec(hash_of(20)).received(1));  // a still photo from a camera
  exec(fmt::format("UPDATE photos SET source = 4 WHERE hash = X'{}'", hash_of(20).text()));

  // Builds the expected list from the flags, ordered by capture time and then hash, both
  // descending, with a missing time as 0. With the cutoff that gives 1, 9, 3, 4. The array length
  // is part of the parameter type, so a new row above needs the 9 changed.
  auto listed = [](bool with_cutoff, const Video(&all)[9]) {
    std::vector<std::pair<std::int64_t, Hash32>> sel;
    for (const auto& v : all) {
      if (with_cutoff ? v.with_cutoff : v.without_cutoff)
        sel.emplace_back(v.capture.value_or(0), hash_of(v.n));
    }
    std::sort(sel.begin(), sel.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<Hash32> out;
    for (const auto& s : sel) out.push_back(s.second);
    return out;
  };
  EXPECT_EQ(index().videos_without_previews(100, std::nullopt).value(), listed(false, videos));
  const auto with_cutoff = index().videos_without_previews(100, kCutoff).value();
  EXPECT_EQ(with_cutoff, listed(true, videos));
  EXPECT_EQ(index().videos_without_previews(2, kCutoff).value(),
            std::vector<Hash32>(with_cutoff.begin(), with_cutoff.begin() + 2));
  // The largest limit must not turn into a small or negative one on its way to SQL: all four
  // videos come back.
  EXPECT_EQ(index().videos_without_previews(UINT64_MAX, kCutoff).value(), with_cutoff);
  EXPECT_TRUE(index().videos_without_previews(0, kCutoff).value().empty());

  std::vector<std::string> texts;
  for (const auto& h : with_cutoff) texts.push_back(hex_upper(h));
  // The received time is compared with a plain less-than, so 9999 is listed and 10000 is not.
  // Video 7 drops out for having a preview of whatever size.
  EXPECT_EQ(
      lines(texts),
      cli("SELECT hex(hash) FROM photos p WHERE media = 2 AND status = 1 AND (source = 4 OR "
          "(source_device IS NULL AND source <> 2) OR (source = 1 AND received_ms < 10000)) AND "
          "hash NOT IN (SELECT hash FROM previews) ORDER BY coalesce(capture_ms, 0) DESC, hash "
          "DESC"));
}

}  // namespace
}  // namespace qor_library::index::preview_rows_test
