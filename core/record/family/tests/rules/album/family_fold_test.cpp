// Albums edited at the same time on two computers, merged into a loop and
// made twice, among devices that join, step down, leave and are lost, folded
// from scratch through the rules of version 1. The same entries in any
// order fold to the same state, clashes and refusals included.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "../../support/signed_entries.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/rules/albums.hpp"
#include "qor/record/family/rules/registry.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_record::testing {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;

class AlbumScript {
 public:
  TestSigner root{0x01};
  fold::FamilyAnchor anchor;
  std::vector<entry::Entry> entries;

  AlbumScript() { anchor.family = crypto::family_id_of_root(root.id().bytes); }

  // Appends one entry of `author`, a little later than the one before.
  // `concurrent` gives the entry the clock of the entry before it, as two
  // devices writing at the same moment would.
  entry::Entry write(const TestSigner& author, body::Item item, bool concurrent = false) {
    entry::UnsignedEntry u;
    u.type = item.first;
    u.body = std::move(item.second);
    u.family = anchor.family;
    u.author = author.id();
    u.seq = ++seqs_[author.id()];
    if (auto prev = last_.find(author.id()); prev != last_.end()) u.prev = prev->second;
    if (!concurrent) ++wall_;
    u.hlc = {wall_, 0};
    auto e = u.sign(author);
    if (!e) throw std::runtime_error(e.error().message());
    last_[author.id()] = e->hash();
    entries.push_back(*e);
    return entries.back();
  }

  void create(std::string name) {
    const auto genesis = write(root, {body::code::kFamilyCreated, Map{}.with(0, std::move(name))});
    anchor.genesis = genesis.hash();
  }

  body::DeviceAdded device(const TestSigner& signer, const TestSigner& d, std::uint64_t role,
                           std::uint64_t platform, std::string name) {
    body::DeviceAdded a;
    a.device = d.id();
    a.xkey = d.id().bytes;
    a.xkey[0] ^= 0xff;
    a.role = role;
    a.name = std::move(name);
    a.permissions = body::member_permissions();
    a.platform = platform;
    a.cert = cert(signer, a);
    return a;
  }

  std::vector<std::uint8_t> cert(const TestSigner& signer, const body::DeviceAdded& a) {
    qor_record::cert::MemberCert c;
    c.family = anchor.family;
    c.subject = a.device;
    c.box = a.xkey;
    c.role = a.role;
    c.platform = a.platform;
    c.person = a.person;
    c.issued = {wall_, 0};
    c.perms = a.permissions;
    return *c.sign(signer);
  }

 private:
  std::map<ids::DeviceId, std::uint64_t> seqs_;
  std::map<ids::DeviceId, ids::Hash32> last_;
  std::uint64_t wall_ = kWall;
};

body::AlbumEdit album_edit(body::AlbumEditKind kind, std::string album) {
  body::AlbumEdit e;
  e.kind = kind;
  e.album = std::move(album);
  e.range = {1, 9};
  return e;
}

ids::Hash32 photo(std::uint8_t b) {
  ids::Hash32 h;
  h.bytes.fill(b);
  return h;
}

fold::Fold fold_in(const AlbumScript& s, std::vector<const entry::Entry*> order) {
  static const auto registry = std::make_shared<const fold::Registry>(rules::register_v1());
  return fold::Fold::from_scratch(s.anchor, registry, order);
}

TEST(AlbumsInAFold, ConcurrentEditsFoldAlikeInAnyOrder) {
  using K = body::AlbumEditKind;
  AlbumScript s;
  TestSigner home{0x10}, mirror{0x20}, viewer{0x30}, phone{0x40};
  ids::PersonId anna;
  anna.bytes.fill(0x07);

  s.create("The Family");
  s.write(s.root, s.device(s.root, home, 1, 5, "Study").item());
  s.write(home, body::PersonAdded{anna, "Anna", "Anna", body::member_permissions(), false}.item());
  s.write(home, s.device(home, mirror, 2, 4, "Attic").item());
  s.write(home, s.device(home, viewer, 3, 3, "Den").item());
  auto added_phone = s.device(home, phone, 4, 1, "Pixel");
  added_phone.person = anna;
  added_phone.folder = "Pixel";
  added_phone.cert = s.cert(home, added_phone);
  s.write(home, added_phone.item());
  s.write(home, body::ActivePhotoHomeChosen{home.id()}.item());
  ids::DriveId drive;
  drive.bytes.fill(0x33);
  s.write(home, body::DriveAdded{drive, "Blue", "exfat"}.item());
  s.write(home, {body::code::kFamilyRenamed, Map{}.with(0, "Our Family")});

  // Albums: made on the Viewer, renamed on two computers at once.
  auto make = album_edit(K::make, "alb:summer");
  make.name = "Summer";
  make.photos = {photo(1), photo(2)};
  const auto made = s.write(viewer, make.item());
  auto rename_a = album_edit(K::set_name, "alb:summer");
  rename_a.name = "Summer at the lake";
  rename_a.replaces = made.hash();
  auto rename_b = rename_a;
  rename_b.name = "Lake";
  s.write(home, rename_a.item());
  s.write(mirror, rename_b.item(), true);
  auto split = album_edit(K::split, "alb:summer");
  split.at = 5;
  split.new_album = "alb:autumn";
  s.write(home, split.item());
  auto merge = album_edit(K::merge, "alb:autumn");
  merge.into = "alb:summer";
  s.write(viewer, merge.item());
  auto loop = album_edit(K::merge, "alb:summer");
  loop.into = "alb:autumn";
  s.write(mirror, loop.item());
  s.write(mirror, make.item());  // made twice

  // Places, trips and a source.
  s.write(
      phone,
      body::LocationEstimate{{photo(1)}, {body::HandPlace::Point{515'000'000, -1'200'000}}}.item());
  s.write(home, body::OnThisTrip{anna, {body::TripTarget::Album{"alb:summer"}}, true}.item());
  body::SourceAdded camera;
  camera.source.bytes.fill(0x44);
  camera.name = "Camera";
  camera.kind = 1;
  camera.model = "X100";
  camera.person = anna;
  camera.folder = "Camera";
  s.write(home, camera.item());

  // The Mirror steps down; the phone leaves; the Viewer is lost, and what
  // it wrote after its cut is cut off.
  s.write(mirror, body::RoleChanged{mirror.id(), 3, std::nullopt}.item());
  s.write(phone, body::DeviceRemoved{phone.id(), body::reason::kLeft, 2}.item());  // its seq 2
  auto late = album_edit(K::delete_or_restore, "alb:summer");
  late.deleted = true;
  s.write(viewer, late.item());  // the Viewer's seq 3
  s.write(home, body::DeviceRemoved{viewer.id(), body::reason::kLostOrStolen, 2}.item());

  std::vector<const entry::Entry*> in_order;
  for (const auto& e : s.entries) in_order.push_back(&e);
  const fold::Fold reference = fold_in(s, in_order);

  // What the script says should hold.
  const state::State& st = reference.state();
  EXPECT_EQ(st.family_name(), "Our Family");
  EXPECT_EQ(st.members(), (std::vector<ids::DeviceId>{std::min(home.id(), mirror.id()),
                                                      std::max(home.id(), mirror.id())}));
  EXPECT_EQ(st.role_code(mirror.id()), 3u);
  EXPECT_EQ(st.chosen_photo_home(), home.id());
  const auto albums = st.album_edits();
  ASSERT_TRUE(albums.contains("alb:summer"));
  EXPECT_TRUE(albums.at("alb:summer").clash);
  EXPECT_EQ(albums.at("alb:autumn").merged_into, "alb:summer");
  EXPECT_FALSE(albums.at("alb:summer").deleted);  // the Viewer's late edit was cut
  std::multiset<std::string> refused;
  for (const auto& n : reference.not_applied())
    refused.insert(std::string(fold::reason_name(n.reason)) + " " + n.text);
  EXPECT_TRUE(refused.contains("invalid the merge would make a loop"));
  EXPECT_TRUE(refused.contains("invalid the album exists already"));
  EXPECT_TRUE(refused.contains("cut_off "));
  // Everything else applied.
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_EQ(reference.applied(), s.entries.size() - 3);

  // The same entries received in other orders.
  std::mt19937 rng(13);
  for (int round = 0; round < 8; ++round) {
    std::vector<const entry::Entry*> shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const fold::Fold other = fold_in(s, shuffled);
    EXPECT_EQ(other.state(), reference.state()) << "round " << round;
    EXPECT_EQ(other.not_applied(), reference.not_applied()) << "round " << round;
    EXPECT_EQ(other.context(), reference.context()) << "round " << round;
  }
}

}  // namespace
}  // namespace qor_record::testing
