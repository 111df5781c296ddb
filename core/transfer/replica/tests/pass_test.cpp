// The pull pass against a real serving handler on 127.0.0.1 and, where the
// sender must misbehave, a scripted one: what it asks, what a Mirror plan
// does before the asking, and how the pass ends.

#include "pass_fixture.hpp"

namespace replica_test {
namespace {

// Both passes use the same source and the same library. The first fills the library, so the second
// has to find from the inventory alone that nothing is lacking.
TEST_F(PassTest, ASecondPassInStepAsksNothingAfterOneInventoryExchange) {
  const auto a = sender_photo(1, "Sam/Phone/2024/05/IMG_1.jpg");
  const auto b = sender_photo(2, "Sam/Phone/2024/05/IMG_2.jpg");
  auto first = pull_served({});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->asked, 2u);
  EXPECT_EQ(first->asked_bytes, a.size + b.size);
  EXPECT_EQ(first->copied, 2u);
  EXPECT_TRUE(first->complete);
  ASSERT_EQ(progress_seen->size(), 3u);  // before the asking, then per file
  EXPECT_EQ((*progress_seen)[0].asked, 2u);
  EXPECT_EQ((*progress_seen)[0].copied, 0u);
  EXPECT_TRUE(qor_testkit::read_file(library / a.rel_path) == photo_bytes(1));
  EXPECT_TRUE(qor_testkit::read_file(library / b.rel_path) == photo_bytes(2));

  // The reports pile up over passes: pull_served() clears the events and start() clears the log,
  // but neither clears this list.
  progress_seen->clear();
  auto second = pull_served({});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->asked, 0u);
  EXPECT_EQ(second->copied, 0u);
  // start() emptied the log, so this one line is from the second pass only.
  const auto lines = asking();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("originals"), "0");
  EXPECT_EQ(lines[0].fields.at("files"), "0");
  EXPECT_EQ(lines[0].fields.at("peer"), pair.home_ep->id().short_text());
  EXPECT_EQ(progress_seen->size(), 1u);
  // No month was listed and nothing asked: the inventory was all of it.
  for (const auto& p : seen_of<event::Progress>()) {
    EXPECT_EQ(p.counters.listed_files, 0u);
    EXPECT_EQ(p.counters.asked_files, 0u);
  }
  const auto end = sender_pass_end();
  EXPECT_TRUE(end.complete);
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(seen_of<event::PassEnded>()[0].checked);
  EXPECT_EQ(seen_of<event::PassEnded>()[0].scope, rm::scope::full_copy);
}

// The sender has one photo, but the start names hash 77, which it does not list. A real sender and
// one that ignores the wish list must lead to the same result: nothing asked, and the pass
// complete.
TEST_F(PassTest, AFetchBackOfHashesTheSenderDoesNotListAsksNothing) {
  const auto a = sender_photo(3, "Sam/Phone/2024/05/IMG_3.jpg");
  rm::ReplicaStart s;
  s.scope = rm::scope::fetch_back;
  s.photos = {hash_n(77)};
  for (const bool scripted : {false, true}) {
    SCOPED_TRACE(scripted ? "a sender listing what was not asked" : "a real sender");
    // A Photo home fetching back from its Mirror.
    pair.connect(kHomeCode);
    PassResult r;
    if (scripted) {
      // This sender lists everything it has, asked or not.
      ScriptedSender sender(pair);
      ListingSender listing{source->items};
      // Only the accept is scripted here; other messages go to `listing`. The callback refers to
      // `listing` by reference, so that must live until finished_with() has returned.
      sender.start([&](const Map& m) -> std::vector<Map> {
        if (type_of(m) == rm::kind::replica_start) return {rm::ReplicaAccept{}.to_map()};
        return listing(m);
      });
      start({}, s);
      r = finished_with(sender);
      std::vector<std::uint64_t> types;
      for (const auto& m : sender.got) types.push_back(type_of(m));
      EXPECT_EQ(std::count(types.begin(), types.end(), rm::kind::list_request), 1);
      // The photo was listed and is not in the library, yet no need goes out: the pulling side
      // itself holds the listing against the hashes it was started with.
      EXPECT_EQ(std::count(types.begin(), types.end(), rm::kind::need), 0);
      ASSERT_EQ(types.back(), rm::kind::pass_end);
      const auto end = rm::PassEnd::from_map(sender.got.back()).value();
      EXPECT_TRUE(end.complete);
      // Hash 77 was not delivered, but it does not count as missing either, because the sender did
      // not list it.
      EXPECT_EQ(end.missing, std::optional<std::uint64_t>(0));
    } else {
      // pull_served() would serve as a Photo home. Here the sender is the Mirror, so its steps are
      // done by hand, with clearing the events first.
      events.clear();
      serve(role::mirror);
      start({}, s);
      r = finished();
      EXPECT_TRUE(sender_pass_end().complete);
      // The pass end tells which kind of pass it closed.
      EXPECT_EQ(seen_of<event::PassEnded>()[0].scope, rm::scope::fetch_back);
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->asked, 0u);
    EXPECT_TRUE(r->complete);
    EXPECT_FALSE(fs::exists(library / a.rel_path));
  }
}

// Each case is what the sender answers to replica_start. Only a non-fatal error may come before
// the accept; an unreadable accept, a different message or a fatal error ends the pass.
TEST_F(PassTest, WhatComesBeforeTheAcceptDecidesWhetherThePassGoesOn) {
  struct Case {
    const char* name;
    std::vector<Map> on_start;
    std::optional<std::string> error;  // none: the pass goes on and completes
  };
  // An accept that cannot be read gives the same error as a wrong message, with its own type
  // number: the map carries the kind replica_accept, and the text says "got 17". For the inventory
  // it says "got 19".
  const std::vector<Case> cases = {
      {"a non-fatal error first",
       {qor_net::msg::ErrorMsg(ErrorCode::busy, false).to_map(), rm::ReplicaAccept{}.to_map()},
       std::nullopt},
      {"an accept that does not read",
       {Map{}.with(0u, rm::kind::replica_accept).with(1u, "eight")},
       "protocol: expected replica_accept, got 17"},
      {"another message", {rm::Inventory{}.to_map()}, "protocol: expected replica_accept, got 19"},
      {"a fatal error",
       {qor_net::msg::ErrorMsg(ErrorCode::role_not_allowed, true).to_map()},
       "refused: role_not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair.connect(kMirrorCode);
    ScriptedSender sender(pair);
    // The sender lists no items, so a pass that gets beyond the accept has nothing to ask and can
    // complete.
    ListingSender listing{};
    sender.start([&](const Map& m) -> std::vector<Map> {
      if (type_of(m) == rm::kind::replica_start) return c.on_start;
      return listing(m);
    });
    start({});
    // In the failing cases no pass_end is sent, so the clock is not advanced; the pass has to end
    // through its own error.
    auto r = finished_with(sender);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_TRUE(asking().empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->listing_ms, 777u);
      EXPECT_EQ(asking().size(), 1u);
    }
  }
}

// The relayed pass must come first. It leaves both photos lacking, so the direct pass still has
// two to fetch; the other way round, the relayed one would find nothing to ask and show nothing.
TEST_F(PassTest, AFirstCopyOnARelayedPathAsksNoFile) {
  const auto a = sender_photo(4, "Sam/Phone/2024/05/IMG_4.jpg");
  const auto b = sender_photo(5, "Sam/Phone/2024/05/IMG_5.jpg");
  for (const PathClass path : {PathClass::relayed, PathClass::direct}) {
    SCOPED_TRACE(path == PathClass::relayed ? "relayed" : "direct");
    progress_seen->clear();
    auto r = pull_served(mirror_options(true, path));
    ASSERT_TRUE(r) << r.error().message();
    // `asked` is 2 on both paths: the report counts what the pass found lacking, even when no
    // request for a file follows. The sender's own asked_files counter shows that none did.
    EXPECT_EQ(r->asked, 2u);
    const auto end = sender_pass_end();
    if (path == PathClass::relayed) {
      EXPECT_TRUE(r->relayed);
      EXPECT_FALSE(r->complete);
      EXPECT_EQ(r->copied, 0u);
      EXPECT_FALSE(end.complete);
      // The two photos not asked for are stated as missing, and mass_change stays false, which
      // tells this stop from one by the guard.
      EXPECT_EQ(end.missing, std::optional<std::uint64_t>(2));
      EXPECT_FALSE(end.mass_change);
      for (const auto& p : seen_of<event::Progress>()) EXPECT_EQ(p.counters.asked_files, 0u);
      const auto lines =
          log.with_message("replica pass: first copy on a relayed path, no file asked for");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].fields.at("originals"), "2");
      ASSERT_EQ(progress_seen->size(), 1u);  // before the check, and no file after
      EXPECT_EQ(progress_seen->back().asked, 2u);
      EXPECT_FALSE(fs::exists(library / a.rel_path));
      EXPECT_FALSE(fs::exists(library / b.rel_path));
    } else {
      EXPECT_FALSE(r->relayed);
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->copied, 2u);
      EXPECT_TRUE(end.complete);
      EXPECT_TRUE(qor_testkit::read_file(library / a.rel_path) == photo_bytes(4));
    }
  }
}

// A move needs no file from the sender, so this pass has nothing to ask and only changes to make.
// It must still end as incomplete, and the sender must be told why.
TEST_F(PassTest, AGuardStopWithNothingLackingSaysThePlannedChangesAndMassChange) {
  std::vector<ReplicaItem> before;
  for (std::uint32_t i = 0; i < 20; ++i) {
    before.push_back(sender_photo(20 + i, fmt::format("Sam/Phone/2024/05/IMG_{}.jpg", i)));
  }
  auto first = pull_served(mirror_options());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->copied, 20u);
  // At the sender the whole folder went to another person: 20 moves of 20
  // files here, and nothing new.
  for (auto& it : source->items) {
    // Only the first three characters change, "Sam/Phone/..." to "Kim/Phone/...". The hashes stay,
    // so the Mirror sees known photos in new places. `before` holds copies of the items and keeps
    // the old paths for the checks below.
    it.rel_path.replace(0, 3, "Kim");
    it.person = library_test::person(7);
  }
  auto r = pull_served(mirror_options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->mass_change);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->asked, 0u);
  EXPECT_EQ(r->moved, 0u);
  const auto end = sender_pass_end();
  EXPECT_FALSE(end.complete);
  // Nothing is lacking here (`asked` is 0), so the 20 are the moves that were planned but not
  // made.
  EXPECT_EQ(end.missing, std::optional<std::uint64_t>(20));
  EXPECT_TRUE(end.mass_change);
  const auto lines = log.with_message("replica pass: the mass-change guard stopped it");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("changes"), "20");
  for (const auto& it : before) {
    EXPECT_TRUE(fs::exists(library / it.rel_path)) << it.rel_path;
  }
  // The guard stops the plan as a whole before its first step: the 20 files are at their old paths
  // and the new folder was not even created.
  EXPECT_FALSE(fs::exists(library / "Kim"));
  // mirror() builds a new object on each call, so the trip is found again from what was kept with
  // the library and not from the pass's own object.
  ASSERT_TRUE(mirror().guard_trip());
  EXPECT_EQ(mirror().guard_trip()->changed_files, 20u);
}

// The sender lists new content under a name the Mirror already has. If the sender still holds the
// old version elsewhere, the new photo is copied and the old file stays in place; if not, the old
// one goes into the trash and the new one takes its name.
TEST_F(PassTest, ReplacementsWhoseOldVersionTheSenderStillHoldsAreDroppedBeforeTheGuard) {
  // Each round uses two seeds, the old content and then the new: 50 and 51 when held, 52 and 53
  // when gone. After both were taken, seed - 2 is the old photo and seed - 1 the new one, which
  // the content checks below rely on.
  std::uint32_t seed = 50;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the sender holds the old version" : "the old version is gone");
    const std::string rel = fmt::format("Sam/Phone/2024/05/IMG_{}.jpg", held ? "kept" : "gone");
    source->items.clear();
    const auto old = sender_photo(seed++, rel);
    auto first = pull_served(mirror_options());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->copied, 1u);
    // The guard's count and the trash carry over from earlier passes, so the checks compare with
    // the values taken just before the second pass.
    const std::uint64_t noted_before = changes_noted();

    // The sender now has other content under that name.
    source->items.clear();
    const auto now = sender_photo(seed++, rel);
    // Decides what the sender says about the old hash when the Mirror asks whether it is still
    // held.
    source->held[old.hash] = held;
    const std::size_t trashed_before = mirror().trash_count();
    auto r = pull_served(mirror_options());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->asked, 1u);
    EXPECT_EQ(r->copied, 1u);
    if (held) {
      // No change was planned: the guard noted nothing and nothing went
      // into the trash.
      EXPECT_EQ(r->replaced, 0u);
      EXPECT_EQ(changes_noted(), noted_before);
      EXPECT_EQ(mirror().trash_count(), trashed_before);
      EXPECT_TRUE(qor_testkit::read_file(library / rel) == photo_bytes(seed - 2));
    } else {
      EXPECT_EQ(r->replaced, 1u);
      EXPECT_EQ(changes_noted(), noted_before + 1);
      EXPECT_EQ(mirror().trash_count(), trashed_before + 1);
      // The name now has the new content, and the old file was counted once by the guard and once
      // in the trash.
      EXPECT_TRUE(qor_testkit::read_file(library / rel) == photo_bytes(seed - 1));
    }
    (void)now;
  }
}

// The same kind of change as in the mass-change test, but for one file: the guard lets it through,
// and the file is moved here without being sent again.
TEST_F(PassTest, AMoveAtTheSenderIsNotedWithTheGuardAndFollowedBeforeTheAsking) {
  const auto a = sender_photo(60, "Sam/Phone/2024/05/IMG_60.jpg");
  auto first = pull_served(mirror_options());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->copied, 1u);
  const std::uint64_t noted_before = changes_noted();
  source->items[0].rel_path = "Kim/Phone/2024/05/IMG_60.jpg";
  source->items[0].person = library_test::person(7);
  auto r = pull_served(mirror_options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->moved, 1u);
  EXPECT_EQ(r->asked, 0u);
  EXPECT_TRUE(r->complete);
  // A change that is let through is still noted, so it counts towards the guard's sum in later
  // passes.
  EXPECT_EQ(changes_noted(), noted_before + 1);
  EXPECT_FALSE(fs::exists(library / a.rel_path));
  EXPECT_TRUE(qor_testkit::read_file(library / "Kim/Phone/2024/05/IMG_60.jpg") == photo_bytes(60));
}

// The Mirror holds the old photo and the sender lists other content under its name, so the pass
// has to ask whether the old version is still held. Without a usable answer it must not choose
// between keeping and replacing, and ends with an error.
TEST_F(PassTest, TheHeldCheckEndsThePassOnAWrongOrUnreadableAnswer) {
  const std::string rel = "Sam/Phone/2024/05/IMG_70.jpg";
  const auto old = sender_photo(70, rel);
  auto first = pull_served(mirror_options());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->copied, 1u);
  // Only the hash is changed, and there is no file behind it. None is needed, because the pass
  // ends before it would ask for one.
  auto now = old;
  now.hash = hash_n(71);  // other content under the same name
  struct Case {
    Map reply;
    std::string error;
  };
  // The second expected text is built by decoding the same broken map, so it follows the decoder's
  // wording. The first case is a readable message of the wrong type.
  const std::vector<Case> cases = {
      {rm::Inventory{}.to_map(), "protocol: expected confirm_answer, got 19"},
      {Map{}.with(0u, rm::kind::confirm_answer).with(1u, "held"),
       "protocol: " +
           rm::ConfirmAnswer::from_map(Map{}.with(0u, rm::kind::confirm_answer).with(1u, "held"))
               .error()
               .message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    pair.connect(kMirrorCode);
    ScriptedSender sender(pair);
    ListingSender listing{{now}};
    sender.start([&](const Map& m) -> std::vector<Map> {
      const auto type = type_of(m);
      if (type == rm::kind::replica_start) return {rm::ReplicaAccept{}.to_map()};
      if (type == rm::kind::confirm_query) return {c.reply};
      return listing(m);
    });
    start(mirror_options());
    auto r = finished_with(sender);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    ASSERT_FALSE(sender.got.empty());
    // The query is the last thing sent: no need and no pass_end follow the bad answer.
    EXPECT_EQ(type_of(sender.got.back()), rm::kind::confirm_query);
    // The question is about the version in the library, not about the newly listed hash.
    EXPECT_EQ(rm::ConfirmQuery::from_map(sender.got.back())->hashes, std::vector<Hash32>{old.hash});
    // The old file is untouched after each case, so the second case starts from the same state as
    // the first.
    EXPECT_TRUE(qor_testkit::read_file(library / rel) == photo_bytes(70));
  }
}

// The start's first_copy is true only when the options have both a Mirror and first_copy set: true
// and true give true, a Mirror without it gives false, and first_copy without a Mirror gives false
// too.
TEST_F(PassTest, PullWithAsksAWholeCopyAndAFirstCopyOnlyForAMirrorWithoutOne) {
  struct Case {
    bool mirror;
    bool first;
    bool first_in_start;
  };
  for (const Case c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(fmt::format("mirror {} first {}", c.mirror, c.first));
    pair.connect(kMirrorCode);
    ScriptedSender sender(pair);
    ListingSender listing{};
    sender.start([&](const Map& m) -> std::vector<Map> {
      if (type_of(m) == rm::kind::replica_start) return {rm::ReplicaAccept{}.to_map()};
      return listing(m);
    });
    PullOptions o = c.mirror ? mirror_options(c.first) : PullOptions{};
    // mirror_options() has already set this for the Mirror cases; the line matters for the plain
    // options, where the flag must have no effect.
    o.first_copy = c.first;
    start(std::move(o));
    auto r = finished_with(sender);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(sender.got.empty());
    // The start is the first message the pass sends, so it is read from the front of what the
    // sender got.
    const auto s = rm::ReplicaStart::from_map(sender.got.front()).value();
    EXPECT_EQ(s.scope, rm::scope::full_copy);
    EXPECT_TRUE(s.albums.empty());
    EXPECT_TRUE(s.photos.empty());
    EXPECT_EQ(s.first_copy, c.first_in_start);
  }
}

// The person of a carried photo is found through its source device: the hook turns device 9 into
// person 7. Without a hook the photo is stored all the same, with no person.
TEST_F(PassTest, ACarryPullStoresEachCarriedPhotoAsItsPhonesAndTheCarrierLetsItGo) {
  struct Case {
    const char* name;
    bool hook;
    std::optional<PersonId> person;
  };
  std::uint32_t seed = 80;
  for (const Case& c : {Case{"a known phone", true, library_test::person(7)},
                        Case{"no hook", false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes = photo_bytes(seed);
    const fs::path file = sender_dir.path() / fmt::format("carried{}.jpg", seed);
    qor_testkit::write_file(file, bytes);
    ReplicaItem it;
    it.hash = qor_record::crypto::blake3_256(bytes);
    it.size = bytes.size();
    // The seed moves on here, after its last use in this round, so content, file name and listed
    // name share one number: 80 in the first round, 81 in the second.
    it.rel_path = fmt::format("Travel/2024/05/IMG_{}.jpg", seed++);
    it.capture_ms = 1'714'557'600'000;
    it.capture_local = "2024-05-01T10:00:00.000";
    it.source_device = library_test::device(9);
    // Set anew in each round, so the carrier offers just this one photo and `copied` can be
    // compared with 1.
    source->carried = {it};
    source->carry_files[it.hash] = file;

    // A Photo home pulling from the Viewer that carried the photo.
    pair.connect(kHomeCode);
    events.clear();
    serve(role::viewer);
    log.clear();
    // Stays an empty pointer in the second case and is passed on like that.
    PhoneHook hook;
    if (c.hook) {
      hook = std::make_shared<const std::function<std::optional<PersonId>(const DeviceId&)>>(
          [](const DeviceId& d) {
            return d == library_test::device(9) ? std::optional(library_test::person(7))
                                                : std::nullopt;
          });
    }
    // pull_carry() takes neither options nor a start, so start() does not fit. For the same reason
    // the events and the log were cleared by hand above.
    start_op(pull_carry(std::move(*pair.puller), *lib, pair.pclock, hook, progress_keeper()));
    auto r = finished();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->copied, 1u);
    const auto row = photo(it.hash);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->person, c.person);
    // The carrier's path is not taken over: the photo is in the library, but not under "Travel/".
    EXPECT_FALSE(fs::exists(library / it.rel_path));
    {
      // `freed` belongs to the source that the serving side uses, so it is read under the source's
      // lock. The carrier must let the photo go exactly once.
      std::lock_guard l(source->mu);
      EXPECT_EQ(std::count(source->freed.begin(), source->freed.end(), it.hash), 1);
    }
    EXPECT_TRUE(sender_pass_end().complete);
  }
}

}  // namespace
}  // namespace replica_test
