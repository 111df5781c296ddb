// Answers to a phone's offers on a real library in a temporary folder.

#include <gtest/gtest.h>

#include "computer_fixture.hpp"
#include "qor/testkit/command.hpp"

namespace computer_test {
namespace {

using msg::AnswerCode;

// Checks the answers that decide_page and decide_hashes give to offered items, and what those
// calls leave in the session: the facts kept by item id, and the preview marks kept by item id or
// by photo hash. Each test but the last builds its session from the fixture over the temporary
// library; the last needs only the clock. Session maps are read under their own mutex, taken after
// the deciding call has returned.
class Answers : public ComputerTest {};

TEST_F(Answers, APageIsAnsweredItemByItemInOrder) {
  auto s = session();
  const auto answers = decide_page(*s, {item("a", "heic"), item("b", "jpg"), item("a", "png")});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].item_id, "a");
  EXPECT_EQ(answers[1].item_id, "b");
  EXPECT_EQ(answers[2].item_id, "a");
  for (const auto& a : answers) EXPECT_EQ(a.code, AnswerCode::send);
  // The later item of the same id replaced the earlier one's facts.
  std::lock_guard lock(s->items_mu);
  EXPECT_EQ(s->items.at("a").format, "png");
  EXPECT_EQ(s->items.size(), 2u);
}

TEST_F(Answers, PreviewsAreAskedOnlyForPhotosThatAreNotJpegs) {
  struct Case {
    std::string format;
    std::uint64_t media;
    bool carrying;
    bool preview;
  };
  // The format is compared as spelled, so "JPG" is asked for a preview where "jpg" is not. A heic
  // goes without one when its media is 2 or the session carries.
  const Case cases[] = {
      {"heic", 1, false, true}, {"jpeg", 1, false, false}, {"jpg", 1, false, false},
      {"JPG", 1, false, true},  {"heic", 2, false, false}, {"heic", 1, true, false},
  };
  for (const Case& c : cases) {
    // Every case offers the same id, so a shared session would let one case's preview mark show up
    // in the next.
    auto s = session(c.carrying);
    const auto a = decide_page(*s, {item("x", c.format, c.media)});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].code, AnswerCode::send);
    EXPECT_EQ(a[0].preview, c.preview) << c.format << " " << c.media << " " << c.carrying;
    // With no preview wanted, key 5 is left out, not sent as false.
    EXPECT_EQ(a[0].to_value().get_bool(5), c.preview ? std::optional<bool>(true) : std::nullopt);
    std::lock_guard lock(s->preview.mu);
    EXPECT_EQ(s->preview.items.contains("x"), c.preview);
  }
}

TEST_F(Answers, AHeldPhotoNamesItsCopyAndAcceptsItsPreview) {
  const Hash32 held = qor_record::crypto::blake3_256("held");
  put_photo(photo_row(held, 1000, ix::photo_status::kHere));
  auto s = session();
  auto it = item("h", "heic");
  it.hash = held;
  const auto a = decide_page(*s, {it});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code, AnswerCode::already_here);
  EXPECT_EQ(a[0].held, held);
  EXPECT_TRUE(a[0].preview);
  const auto m = a[0].to_value();
  EXPECT_EQ(*m.get_bytes(4), qor_cbor::Bytes(held.bytes.begin(), held.bytes.end()));
  std::lock_guard lock(s->preview.mu);
  // The photo is already stored, so its preview is accepted by hash at once, with no mark waiting
  // on the item id.
  EXPECT_TRUE(s->preview.hashes.contains(held));
  EXPECT_TRUE(s->preview.items.empty());
}

TEST_F(Answers, AHashReportOfAnItemNeverOfferedAsksNoPreview) {
  auto s = session();
  msg::HashReport report;
  // No page offered this id, so the session holds no format or media to judge a preview by.
  report.items.push_back({"never", qor_record::crypto::blake3_256("n"), 10});
  const auto a = decide_hashes(*s, report);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code, AnswerCode::send);
  EXPECT_FALSE(a[0].preview);
}

TEST_F(Answers, AnIndexThatCannotAnswerIsNoRoomWithOneWarning) {
  // Renaming the table makes hash lookups fail while the library stays open.
  const auto r = qor_testkit::run_command("sqlite3 '" + paths.index.string() +
                                          "' 'ALTER TABLE photos RENAME TO photos_gone;'");
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = session();
  auto held = item("a", "heic");
  held.hash = qor_record::crypto::blake3_256("x");
  auto b = item("b", "heic");
  b.hash = qor_record::crypto::blake3_256("y");
  // Cleared so that the count below covers this page alone: two refusals, one warning.
  qor_testkit::LogCapture::get().clear();
  const auto a = decide_page(*s, {held, b});
  ASSERT_EQ(a.size(), 2u);
  for (const auto& one : a) {
    EXPECT_EQ(one.code, AnswerCode::no_room);
    EXPECT_EQ(one.to_value().get_uint(6), 30u);
    EXPECT_FALSE(one.preview);
  }
  EXPECT_EQ(logged("the library could not answer a phone's offers; they were told no room").size(),
            1u);
}

TEST_F(Answers, OddIdsAndHugeSizesAreAnsweredLikeAnyOther) {
  auto s = session();
  // The sizes are 2^64 - 1 and 2^64 - 2, where adding even a small reserve would wrap round to a
  // tiny number.
  auto huge = item(std::string(256, 'i'), "heic", 1, ~std::uint64_t{0});
  auto near = item("", "heic", 1, ~std::uint64_t{0} - 1);
  const auto a = decide_page(*s, {huge, near, item("", "mov", 2, 0)});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].item_id, std::string(256, 'i'));
  // No disk holds 2^64 bytes: the guard refuses them.
  EXPECT_EQ(a[0].code, AnswerCode::no_room);
  EXPECT_EQ(a[1].code, AnswerCode::no_room);
  EXPECT_FALSE(a[1].preview);
  EXPECT_EQ(a[2].code, AnswerCode::send);
  std::lock_guard lock(s->items_mu);
  // Two offers share the empty id, and the later one's media stands.
  EXPECT_EQ(s->items.at("").media, 2u);
}

TEST_F(Answers, ReceiveTimeOfAnInstantToComeIsZero) {
  const auto now = clock->monotonic();
  // An instant 5 s ahead gives 0, not a negative span wrapped into a huge unsigned number.
  EXPECT_EQ(receive_ms(*clock, now.saturating_add(std::chrono::seconds(5))), 0u);
  clock->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(receive_ms(*clock, now), 1500u);
}

}  // namespace
}  // namespace computer_test
