// A whole family written by a script of mixed entries through the real
// rules of version 1: devices join, leave and come back, a lost phone's
// later entries are cut off, albums, trips, places, sources, rules and
// checkpoints are written, and some entries are refused. Two records fed
// the same entries in different orders must end with the same state and
// the same list of entries not applied.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "../fold/fold_support.hpp"
#include "../support/signed_entries.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/rules/sources.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_record::rules {
namespace {

using entry::Entry;
using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;
using record::FamilyRecord;
using testing::TestSigner;

// Fixed bytes in place of random ones keep the IDs, and with them the order of the state's keys,
// the same on each run.
ids::PersonId person(std::uint8_t b) {
  ids::PersonId p;
  p.bytes.fill(b);
  return p;
}
ids::Hash32 photo(std::uint8_t b) {
  ids::Hash32 h;
  h.bytes.fill(b);
  return h;
}

// Holds the signers, the clock and the first record, which run() fills. The signers use different
// seeds and so have different IDs, and the clock moves only when write() moves it, so the history
// can be repeated.
struct Script {
  TestSigner root{0x01};
  TestSigner home{0x02};
  TestSigner mirror{0x03};
  TestSigner viewer{0x04};
  TestSigner phone{0x05};
  TestSigner new_phone{0x06};
  const ids::PersonId anna = person(0xA1);
  const ids::PersonId ben = person(0xB1);
  ids::SourceId camera{};
  ids::DriveId drive{};
  qor_clock::ManualClock clock;
  record::RecordIdentity identity;
  std::optional<Entry> genesis;
  // Optional because a record can be opened only once the genesis entry and the identity exist,
  // which the constructor body makes.
  std::optional<FamilyRecord> record;

  Script() {
    camera.bytes.fill(0x5A);
    drive.bytes.fill(0xD1);
    auto g = record::make_genesis(root, "The Smiths", clock);
    // A gtest assertion that returns early cannot be used in a constructor, so a failure is thrown
    // instead.
    if (!g) throw std::runtime_error(g.error().message());
    genesis = *g;
    // Must be set before open_with_genesis(), which reads both the identity and the genesis.
    identity = {false, g->family(), g->hash(), home.id()};
    record.emplace(open_with_genesis());
  }

  // Gives a new record that holds the genesis entry and nothing else. The test calls it again for
  // its other records, which must start from this same genesis because the identity contains its
  // hash.
  FamilyRecord open_with_genesis() const {
    store::LoadedLogs loaded;
    loaded.chains[root.id()] = {*genesis};
    return FamilyRecord::open(identity, std::make_unique<store::MemoryStorage>(), std::move(loaded),
                              0);
  }

  // Checks that the entry was taken into the record, not that a rule applied it; refused entries
  // pass here as well and turn up later in not_applied().
  void write(const TestSigner& author, body::Item item) {
    // Moving the clock before each entry gives it a later time than the one before, so the entries
    // sort in the order of the script.
    clock.advance(std::chrono::milliseconds(7));
    auto written = record->append(author, std::span(&item, 1), clock);
    ASSERT_TRUE(written) << written.error().message();
  }
  void write(const TestSigner& author, std::uint64_t type, Map body) {
    write(author, body::Item{type, std::move(body)});
  }

  // Builds a certificate and an entry from the same values. The signer must be the author who then
  // writes the entry, or the rule refuses the certificate.
  body::Item device_added(const TestSigner& signer, const TestSigner& device, std::uint64_t role,
                          std::uint64_t platform, std::optional<ids::PersonId> owner = std::nullopt,
                          std::optional<std::string> folder = std::nullopt,
                          std::optional<ids::DeviceId> continues = std::nullopt) const {
    std::array<std::uint8_t, 32> box{};
    // Taken from the device's ID, so each device gets its own value and a device that comes back
    // gets the same one.
    box.fill(device.id().bytes[0]);
    cert::MemberCert c;
    c.family = identity.family;
    c.subject = device.id();
    c.box = box;
    c.role = role;
    c.platform = platform;
    c.person = owner;
    c.issued = {clock.wall_ms(), 0};
    c.perms = body::member_permissions();
    body::DeviceAdded b;
    b.device = device.id();
    b.xkey = box;
    b.role = role;
    b.name = "device " + std::to_string(device.id().bytes[0]);
    b.person = owner;
    b.permissions = c.perms;
    b.platform = platform;
    b.cert = *c.sign(signer);
    b.folder = std::move(folder);
    b.continues = continues;
    return b.item();
  }

  // The number of the author's next entry: with five entries in its log the answer is 6. The
  // root's log already counts the genesis entry.
  std::uint64_t next_seq(const TestSigner& author) const {
    return record->log(author.id()).size() + 1;
  }

  // The whole family's history, in the order it happened.
  void run() {
    namespace code = body::code;
    // The root has to add the first Photo home, as there is no other member yet who could. The
    // home then adds the rest.
    write(root, device_added(root, home, 1, 5));
    write(home, body::PersonAdded{anna, "Anna", "Anna", {"photos"}, false}.item());
    write(home, body::PersonAdded{ben, "Ben", "Ben", {"photos"}, true}.item());
    write(home, device_added(home, mirror, 2, 5));
    write(home, device_added(home, viewer, 3, 4));
    write(home, device_added(home, phone, 4, 2, anna, "Anna's phone"));
    write(home, body::DriveAdded{drive, "Backup", "exfat"}.item());

    body::SourceAdded cam;
    cam.source = camera;
    cam.name = "Anna's camera";
    cam.kind = 1;
    cam.model = "EOS R5";
    cam.serial = "0123";
    cam.person = anna;
    cam.folder = "Canon";
    cam.automatic = true;
    cam.make = "Canon";
    write(home, cam.item());
    // A Mirror may not add a source: refused, kept in the record.
    body::SourceAdded other = cam;
    // A new source ID, so the entry is refused for its author and not because the camera was added
    // before.
    other.source.bytes.fill(0x5B);
    write(mirror, other.item());
    body::SourceUpdated renamed;
    renamed.source = camera;
    renamed.name = "Travel camera";
    write(viewer, renamed.item());

    body::AlbumEdit make;
    make.kind = body::AlbumEditKind::make;
    make.album = "alb:summer";
    make.name = "Summer";
    make.photos = {photo(1), photo(2)};
    make.range = {100, 200};
    make.by = 1;
    write(home, make.item());
    body::AlbumEdit more = make;
    more.kind = body::AlbumEditKind::add_photos;
    // The copy brought the name along; it is dropped because this entry adds a photo and does not
    // name the album. The album then holds photos 1, 2 and 3.
    more.name.reset();
    more.photos = {photo(3)};
    write(viewer, more.item());

    write(phone, body::LocationEstimate{{photo(1), photo(2)},
                                        {body::HandPlace::Point{515'000'000, -1'200'000}}}
                     .item());
    write(phone, body::OnThisTrip{anna, {body::TripTarget::Album{"alb:summer"}}, true}.item());
    write(phone, code::kPhotoDeletedOnPhone,
          Map{}.with(0, Value(Array{photo(4).to_value()})).with(1, 5000));
    write(phone, code::kPhotoLinkFirst,
          Map{}
              .with(0, photo(1).to_value())
              .with(1, photo(9).to_value())
              .with(2, 2)
              .with(3, 1234)
              .with(4, "IMG_1.MOV"));
    write(viewer, body::OnThisTrip{ben, {body::TripTarget::Range{10, 20}}, true}.item());
    write(viewer, code::kMemoryHidden, Map{}.with(0, 2).with(2, ben.to_value()).with(4, true));
    write(home, body::RuleSet{"faces", "people", 1,
                              Map{}.with("min", 3).with("names", Value(Array{Value("Anna")})), 1}
                    .item());
    // Changes one setting of the rule written just above: min goes from 3 to 5, which the test
    // reads back.
    write(mirror, body::RuleSettings{"faces", Map{}.with("min", 5)}.item());
    write(mirror, body::ComputerMirrorStatus{mirror.id(), clock.wall_ms(), 10, 2048, 1}.item());
    write(home, body::DriveMirrorStatus{drive, clock.wall_ms(), 12, 4096, 0}.item());

    // The phone is lost: its last entry and everything it writes later is
    // cut off, and a new phone continues its folder.
    write(phone, body::LocationEstimate{{photo(3)}, {body::HandPlace::Clear{}}}.item());
    // The phone has written five entries, so next_seq is 6 and the cut falls at 4. Its fifth
    // entry, the clearing of photo 3, is lost although it was written before the removal.
    write(home,
          body::DeviceRemoved{phone.id(), body::reason::kLostOrStolen, next_seq(phone) - 2}.item());
    // The sixth entry of the phone, written after the removal. It is past the cut too, so the trip
    // mark set earlier stays.
    write(phone, body::OnThisTrip{anna, {body::TripTarget::Album{"alb:summer"}}, false}.item());
    // Names the removed phone as the one it continues and has the same owner, which the device
    // rule asks for.
    write(home, device_added(home, new_phone, 4, 1, anna, "New phone", phone.id()));
    write(new_phone,
          body::LocationEstimate{{photo(2)}, {body::HandPlace::Album{"alb:summer"}}}.item());

    // The Viewer leaves by itself and comes back as a Mirror.
    write(viewer, body::DeviceRemoved{viewer.id(), body::reason::kLeft, next_seq(viewer)}.item());
    write(viewer, renamed.item());  // after its own cut, until it is back
    write(home, device_added(home, viewer, 2, 4));

    body::SourceUpdated to_ben;
    to_ben.source = camera;
    // Sets the person and no name, so the name "Travel camera" must survive this update.
    to_ben.person = ben;
    write(home, to_ben.item());
    write(home, code::kSourceRemoved, Map{}.with(0, camera.to_value()));
    write(home, cam.item());  // added before, even though removed
    write(home, code::kCheckpoint,
          Map{}
              .with(0, 1)
              .with(1, Value(Array{Value(Array{home.id().to_value(), Value(3)})}))
              .with(2, photo(0xCC).to_value())
              .with(3, 40));
  }
};

// Every author's chain, handed over in slices: authors in a shuffled order,
// each slice a few entries of one author's chain, so that entries often
// arrive before others that sort earlier.
void feed_shuffled(FamilyRecord& target, const FamilyRecord& source, std::uint64_t seed) {
  // Seeded, so a failing order can be run again with the seed shown in the trace.
  std::mt19937_64 rng(seed);
  std::map<ids::DeviceId, std::size_t> next;
  std::vector<ids::DeviceId> authors;
  for (const auto& [author, chain] : source.chains()) {
    // Starts after what the target already has. The root's genesis is there from the opening, so
    // its chain goes on at index 1.
    const std::size_t held = target.log(author).size();
    if (held < chain.size()) {
      authors.push_back(author);
      next[author] = held;
    }
  }
  while (!authors.empty()) {
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, authors.size() - 1)(rng);
    const ids::DeviceId author = authors[pick];
    const auto& chain = source.chains().at(author);
    // At least one entry per turn, so each turn makes progress and the loop ends.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
    FamilyRecord::Built built;
    // Stops at the slice size or at the end of the chain: with one entry left and a size of 3, the
    // slice has one entry.
    for (std::size_t i = next[author]; i < chain.size() && built.entries.size() < n; ++i) {
      built.entries.push_back(chain[i]);
      // Keeps the latest time in the slice, which is handed over along with the entries.
      built.last = std::max(built.last, chain[i].hlc());
    }
    // The count must be read before the slice is moved away in the next statement.
    next[author] += built.entries.size();
    ASSERT_TRUE(target.store_built(author, std::move(built)));
    // An author is dropped once its chain is used up, so those still listed have at least one
    // entry to give.
    if (next[author] == chain.size())
      authors.erase(authors.begin() + static_cast<std::ptrdiff_t>(pick));
  }
}

// First checks the script's own result, then compares it with records fed in other orders. Without
// the first part, records that agree on a wrong or empty state would pass.
TEST(FamilyScript, TwoRecordsFedInDifferentOrdersAgree) {
  Script s;
  s.run();
  const FamilyRecord& a = *s.record;
  const state::State& st = a.state();

  // The script did what it says: the lost phone and a Viewer that left.
  EXPECT_FALSE(st.is_member(s.phone.id()));
  EXPECT_TRUE(st.is_member(s.new_phone.id()));
  EXPECT_EQ(st.folder_device(s.new_phone.id()), s.phone.id());
  // Role 2 is the Mirror it came back as; it first joined with role 3.
  EXPECT_EQ(st.role_code(s.viewer.id()), 2u);
  EXPECT_TRUE(st.is_member(s.viewer.id()));
  EXPECT_EQ(st.slot(other::source_key(s.camera, "person"))->value, Value(s.ben.bytes));
  EXPECT_TRUE(st.contains(other::source_key(s.camera, "removed")));
  EXPECT_EQ(st.slot(other::source_key(s.camera, "name"))->value, Value("Travel camera"));
  const auto albums = st.album_edits();
  ASSERT_TRUE(albums.contains("alb:summer"));
  EXPECT_EQ(albums.at("alb:summer").photos.size(), 3u);
  EXPECT_EQ(st.hand_places().size(), 2u);  // photo 3's clear was cut off
  // One mark for Anna's album and one for Ben's range. The phone's later mark for Anna was cut
  // off.
  EXPECT_EQ(st.trip_marks().size(), 2u);
  EXPECT_EQ(st.slot("rule/faces/setting/min")->value, Value(5));
  EXPECT_TRUE(st.contains("mirror/" + s.drive.text() + "/status"));

  // What was not applied, and why, in fold order.
  std::vector<std::pair<std::uint64_t, fold::NotApplied::Reason>> refused;
  for (const fold::NotApplied& n : a.fold().not_applied())
    refused.emplace_back(n.type_code, n.reason);
  using R = fold::NotApplied::Reason;
  // In order: the Mirror's source, the lost phone's last place and its later trip mark, the
  // Viewer's rename after leaving, and the camera added a second time. Cut entries have their own
  // reason, apart from those a rule turned down.
  EXPECT_EQ(refused,
            (std::vector<std::pair<std::uint64_t, R>>{
                {70, R::not_allowed}, {30, R::cut}, {31, R::cut}, {71, R::cut}, {70, R::refused}}));
  EXPECT_EQ(a.fold().not_applied().back().text, "source added before");

  const auto bytes_a = fold::testing::state_bytes(st);
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // A new record for each seed, holding the genesis alone, so each order is tried from the
    // start.
    FamilyRecord b = s.open_with_genesis();
    feed_shuffled(b, a, seed);
    // Compares the whole state as bytes, so a difference in a key that the checks above do not
    // name is found too.
    EXPECT_EQ(fold::testing::state_bytes(b.state()), bytes_a);
    EXPECT_EQ(b.fold().not_applied(), a.fold().not_applied());
    // Equal states could still hide a different history, so the cut entries and the applied ones
    // are compared as well.
    EXPECT_EQ(b.fold().cut(), a.fold().cut());
    EXPECT_EQ(b.fold().applied(), a.fold().applied());
  }

  // And the same entries opened at once, as at start.
  store::LoadedLogs loaded;
  // Copies the chains, so the first record stays whole for the comparisons that follow.
  for (const auto& [author, chain] : a.chains()) loaded.chains[author] = chain;
  const FamilyRecord c = FamilyRecord::open(s.identity, std::make_unique<store::MemoryStorage>(),
                                            std::move(loaded), 0);
  EXPECT_EQ(fold::testing::state_bytes(c.state()), bytes_a);
  EXPECT_EQ(c.fold().not_applied(), a.fold().not_applied());
}

}  // namespace
}  // namespace qor_record::rules
