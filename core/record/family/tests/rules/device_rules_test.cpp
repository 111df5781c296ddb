/*
 * Three rules, for a device added, a drive removed and a mirror's status, run here against small
 * families set up in a RuleBench, and the text of each outcome is compared with "applied" or with
 * the expected refusal. For devices, Add builds the entry's body and its certificate from one set
 * of fields, and DeviceFamily applies it to a prepared family. Case tables follow the order in
 * which a rule makes its checks, and some cases break two checks at once to show which one answers
 * first. A bench keeps what was applied to it, so table cases start from a fresh one, while the
 * other tests apply several entries in a row or read back the state and context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/signed_entries.hpp"
#include "qor/record/family/rules/devices.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "rule_bench.hpp"

namespace qor_record::rules::testing {
namespace {

using membership::DeviceAdded;
using membership::DriveRemoved;
using membership::MirrorStatus;
using qor_record::testing::TestSigner;

// The keys of the family: the root key and a Photo home sign certificates.
const TestSigner& root_key() {
  // Built on first use and alive until the program ends, so the addresses of the signers that Add
  // and AddCase hold stay valid.
  static const TestSigner k(0x01);
  return k;
}
const TestSigner& home_key() {
  static const TestSigner k(0x02);
  return k;
}
// DeviceFamily makes this signer a Viewer: a real member with a real key, so a refusal comes from
// its role and not from its being unknown.
const TestSigner& other_key() {
  static const TestSigner k(0x03);
  return k;
}

// Plain IDs with no signer behind them are enough for devices that never sign a certificate, since
// the bench takes an author as an ID.
const DeviceId kMirrorDevice = device(0x30);
// The device that an entry adds unless the case changes it. DeviceFamily leaves it unknown, so a
// case that needs a past for it must write that past in its setup.
const DeviceId kNew = device(0x40);
// Put among the root keys next to the present root, to show that a key which was once the root
// stays barred from being a device.
const DeviceId kOldRoot = device(0x41);
// Not part of DeviceFamily. Despite the name, the cases that set it up as a member make it a
// phone, the earlier one that another phone continues.
const DeviceId kViewerDevice = device(0x42);
const PersonId kAnna = person(0xA1);
const PersonId kBen = person(0xB1);
// Left out of DeviceFamily on purpose, so that a phone for this person meets the check for a
// person never added.
const PersonId kNobody = person(0xC1);

// A device-added entry's fields; the certificate is made from them unless
// the case asks for another.
struct Add {
  // The defaults make an entry that is applied as it stands: a Viewer on platform 5, certified by
  // the Photo home. A case can therefore change one field and know that the refusal comes from
  // that field.
  DeviceId device = kNew;
  // Sets the first byte and leaves the other 31 zero. The rule gets the same bytes in the body and
  // in the certificate.
  std::array<std::uint8_t, 32> xkey{0x58};
  std::uint64_t role = kViewer;
  std::string name = "Study";
  std::optional<PersonId> person;
  std::vector<std::string> permissions{"photos"};
  std::uint64_t platform = 5;
  std::optional<std::string> folder;
  std::optional<DeviceId> continues;
  std::optional<std::string> model;
  std::optional<std::string> maker;
  // The signer of the certificate, which is separate from the entry's author. A case that changes
  // the author must change this too, or the certificate no longer belongs to the author.
  const TestSigner* cert_signer = &home_key();
  // Runs on the certificate before it is signed, so the signature still holds and the mismatch
  // with the entry is what gets refused.
  std::function<void(cert::MemberCert&)> cert_change;
  // When set, these bytes take the place of the signed certificate, and cert_signer and
  // cert_change have no effect on the entry.
  std::optional<std::vector<std::uint8_t>> cert_bytes;

  // Turns the defaults into a valid phone by setting the four fields that differ. It can be called
  // on a temporary only, as in Add{}.phone(kAnna), and returns a new value, so nothing refers to
  // the temporary afterwards.
  Add phone(const PersonId& p, std::string f = "Anna's phone") && {
    role = kPhone;
    platform = 1;
    person = p;
    folder = std::move(f);
    return std::move(*this);
  }

  // Builds the certificate first, since its bytes are one of the body's fields. Both are filled
  // from the same members, so they agree unless cert_change or cert_bytes steps in: setting role
  // to kMirror changes both, while changing c.role in cert_change alters the certificate alone.
  Map body(const fold::FamilyAnchor& anchor) const {
    cert::MemberCert c{.family = anchor.family,
                       .subject = device,
                       .box = xkey,
                       .role = role,
                       .platform = platform,
                       .person = person,
                       .issued = {fold::testing::kWall, 0},
                       .perms = permissions};
    // Must come before the signing below. Changed afterwards, the certificate's bytes would still
    // carry the old fields.
    if (cert_change) cert_change(c);
    std::vector<std::uint8_t> bytes = cert_bytes ? *cert_bytes : *c.sign(*cert_signer);
    body::DeviceAdded b{.device = device,
                        .xkey = xkey,
                        .role = role,
                        .name = name,
                        .person = person,
                        .permissions = permissions,
                        .platform = platform,
                        .cert = std::move(bytes),
                        .folder = folder,
                        .continues = continues,
                        .model = model,
                        .maker = maker};
    return b.body();
  }
};

// An entry that differs from the default one as `change` says.
Add with_add(const std::function<void(Add&)>& change) {
  Add a;
  change(a);
  return a;
}

// The family every device-added case starts from.
struct DeviceFamily {
  DeviceFamily() {
    // The root is set as a root key and not added as a member, so the cases signed by it test the
    // root's own right to add devices.
    bench.root(root_key().id());
    bench.context.root_keys.insert(kOldRoot);
    bench.member(home_key().id(), kPhotoHome);
    bench.member(kMirrorDevice, kMirror);
    bench.member(other_key().id(), kViewer);
    bench.person_added(kAnna);
    bench.person_added(kBen);
  }

  // Applies the body as an entry of type 2 under the author's ID. The author is not passed on to
  // the certificate, which keeps the signer named in the Add.
  fold::Outcome add(const Add& a, const TestSigner& author) {
    return bench.apply(rule, author.id(), a.body(bench.anchor), 2);
  }
  // Shorthand for entries written by the Photo home, which is also the default signer of the
  // certificate.
  fold::Outcome add(const Add& a) { return add(a, home_key()); }

  RuleBench bench;
  DeviceAdded rule;
};

// One row of the table. The setup runs on the bench before the entry is made, and the change then
// runs on a default Add.
struct AddCase {
  std::string_view what;
  std::function<void(RuleBench&)> setup;
  std::function<void(Add&)> change;
  const TestSigner* author;  // null: the Photo home
  std::string expected;
};

// The rows follow the rule's checks: author, name, role, platform, role against platform, root
// keys, current members, earlier removals, person, lengths, phone fields, and the certificate
// last. A new check in the rule needs a row here at its own place, and a row breaking two checks
// if its order matters.
TEST(DeviceAddedRule, RefusalsInCheckOrder) {
  const auto phone_of = [](const PersonId& p) { return Add{}.phone(p); };
  // For rows that need nothing beyond what DeviceFamily sets up.
  const auto none = [](RuleBench&) {};
  const std::vector<AddCase> cases = {
      // the author
      {"signed by the Photo home", none, [](Add&) {}, nullptr, "applied"},
      {"signed by the root key alone", none, [](Add& a) { a.cert_signer = &root_key(); },
       &root_key(), "applied"},
      {"signed by a Viewer", none, [](Add& a) { a.cert_signer = &other_key(); }, &other_key(),
       "not allowed"},
      {"signed by a Viewer, with a bad body too", none, [](Add& a) { a.role = 6; }, &other_key(),
       "not allowed"},
      // the name
      {"name of 101 characters", none, [](Add& a) { a.name = letters(101); }, nullptr,
       "name: 101 characters, allowed 1 to 100"},
      {"name of spaces only", none, [](Add& a) { a.name = "   "; }, nullptr,
       "name: 0 characters, allowed 1 to 100"},
      // role, then platform
      {"role 6 with a bad platform too", none,
       [](Add& a) {
         // Both values are bad, and the expected text names the role, so the role is checked
         // before the platform.
         a.role = 6;
         a.platform = 9;
       },
       nullptr, "unknown role"},
      {"role 0", none, [](Add& a) { a.role = 0; }, nullptr, "unknown role"},
      {"platform 7", none, [](Add& a) { a.platform = 7; }, nullptr, "unknown platform"},
      {"platform 0", none, [](Add& a) { a.platform = 0; }, nullptr, "unknown platform"},
      // groups
      {"phone on macOS", none,
       [](Add& a) {
         // Assigning a whole new Add drops the defaults first. The person and the folder are
         // valid, so the platform is the one thing wrong with this phone.
         a = Add{}.phone(kAnna);
         a.platform = 4;
       },
       nullptr, "role does not fit the platform"},
      {"browser on linux", none,
       [](Add& a) {
         a.role = kBrowser;
         a.platform = 5;
       },
       nullptr, "role does not fit the platform"},
      {"Photo home on macOS", none,
       [](Add& a) {
         // The same platform 4 that a phone is refused on suits a Photo home, so the check looks
         // at the pair and not at the platform alone.
         a.role = kPhotoHome;
         a.platform = 4;
       },
       nullptr, "applied"},
      {"browser on the web", none,
       [](Add& a) {
         a.role = kBrowser;
         a.platform = 6;
       },
       nullptr, "applied"},
      // root keys
      {"the family root key", none, [](Add& a) { a.device = root_key().id(); }, nullptr,
       "a family root key cannot be a device"},
      {"a key that once was the root", none, [](Add& a) { a.device = kOldRoot; }, nullptr,
       "a family root key cannot be a device"},
      // members
      {"a current member", none, [](Add& a) { a.device = kMirrorDevice; }, nullptr,
       "already a member"},
      // devices added before
      {"a phone back as a Viewer",
       [](RuleBench& b) {
         // The device was a phone and comes back with the default role of Viewer. Phone and Viewer
         // are in different groups, so the return is refused even though the removal itself allows
         // it.
         b.member(kNew, kPhone, kAnna);
         b.removed(kNew, 2, 5, false);
       },
       [](Add&) {}, nullptr, "a device keeps its role group"},
      {"a Viewer back as a Mirror",
       [](RuleBench& b) {
         // Viewer and Mirror share a group, so a device may change between them across a removal.
         b.member(kNew, kViewer);
         b.removed(kNew, 2, 5, false);
       },
       [](Add& a) { a.role = kMirror; }, nullptr, "applied"},
      {"removed by the root, back through a Photo home",
       [](RuleBench& b) {
         // The last argument marks a removal made by the root. After one, a Photo home's entry
         // cannot bring the device back; with false, as in the row above, it can.
         b.member(kNew, kViewer);
         b.removed(kNew, 2, 5, true);
       },
       [](Add&) {}, nullptr, "not allowed"},
      {"removed by the root, back through the root",
       [](RuleBench& b) {
         // The same removal as before, now answered by the root. The certificate has to be signed
         // by the root as well, because it must come from the entry's author.
         b.member(kNew, kViewer);
         b.removed(kNew, 2, 5, true);
       },
       [](Add& a) { a.cert_signer = &root_key(); }, &root_key(), "applied"},
      {"root-removed device checked for the author before its group",
       [](RuleBench& b) {
         // Breaks two checks: a removal by the root answered by a Photo home, and a phone coming
         // back as a Viewer. The text "not allowed" shows that the author is looked at first.
         b.member(kNew, kPhone, kAnna);
         b.removed(kNew, 2, 5, true);
       },
       [](Add&) {}, nullptr, "not allowed"},
      {"an old role that is no role",
       [](RuleBench& b) {
         // Role 9 belongs to no group, so no new role can match it and the device stays out, even
         // as a plain Viewer.
         b.member(kNew, 9);
         b.removed(kNew, 2, 5, false);
       },
       [](Add&) {}, nullptr, "a device keeps its role group"},
      // the person
      {"a person never added", none, [](Add& a) { a = Add{}.phone(kNobody); }, nullptr,
       "person not added before"},
      // lengths
      {"folder of 101 characters", none, [](Add& a) { a = Add{}.phone(kAnna, letters(101)); },
       nullptr, "folder: 101 characters, allowed 1 to 100"},
      {"model of 65 characters", none, [](Add& a) { a.model = letters(65); }, nullptr,
       "model: 65 characters, allowed 1 to 64"},
      {"model of 64 characters", none, [](Add& a) { a.model = letters(64); }, nullptr, "applied"},
      {"maker of 65 characters", none, [](Add& a) { a.maker = letters(65); }, nullptr,
       "maker: 65 characters, allowed 1 to 64"},
      // phones
      {"a phone without a person", none,
       [](Add& a) {
         // Starts from a complete phone and takes one field away, so the role and platform checks
         // pass and the check for the person is reached.
         a = Add{}.phone(kAnna);
         a.person.reset();
       },
       nullptr, "a phone needs a person"},
      {"a phone without a folder", none,
       [](Add& a) {
         // The person stays set, because the check for a person comes before the one for a folder
         // and would answer instead.
         a = Add{}.phone(kAnna);
         a.folder.reset();
       },
       nullptr, "a phone needs a folder"},
      {"a phone continuing itself", none,
       [&](Add& a) {
         // kNew is not in the state when its own entry is checked, so it does not count as an
         // earlier phone.
         a = phone_of(kAnna);
         a.continues = kNew;
       },
       nullptr, "continues must name an earlier phone"},
      {"a phone continuing a device never added", none,
       [&](Add& a) {
         a = phone_of(kAnna);
         a.continues = device(0x77);
       },
       nullptr, "continues must name an earlier phone"},
      {"a phone continuing a Viewer", none,
       [&](Add& a) {
         // This device is a current member, but a Viewer. Being known is not enough; the device
         // named must have been a phone.
         a = phone_of(kAnna);
         a.continues = other_key().id();
       },
       nullptr, "continues must name an earlier phone"},
      {"a phone continuing another person's phone",
       [](RuleBench& b) { b.member(kViewerDevice, kPhone, kBen); },
       [&](Add& a) {
         // The earlier phone belongs to kBen and the new one to kAnna. Without this check a person
         // could take over another person's folder.
         a = phone_of(kAnna);
         a.continues = kViewerDevice;
       },
       nullptr, "continues must name a phone of the same person"},
      {"a phone continuing a removed phone of the same person",
       [](RuleBench& b) {
         // A removed phone still counts as an earlier one. That is the usual course when a lost or
         // replaced phone hands its folder to the next.
         b.member(kViewerDevice, kPhone, kAnna);
         b.removed(kViewerDevice, 1, 9, false);
       },
       [&](Add& a) {
         a = phone_of(kAnna);
         a.continues = kViewerDevice;
       },
       nullptr, "applied"},
      {"a phone continuing a phone that continues it",
       [](RuleBench& b) {
         // kNew was a phone, was removed, and kViewerDevice then continued it. If kNew now
         // continued kViewerDevice, the chain would run kNew, kViewerDevice, kNew and have no
         // first phone whose folder could be used.
         b.member(kNew, kPhone, kAnna);
         b.removed(kNew, 2, 3, false);
         b.member(kViewerDevice, kPhone, kAnna);
         b.continues(kViewerDevice, kNew);
       },
       [&](Add& a) {
         a = phone_of(kAnna);
         a.continues = kViewerDevice;
       },
       nullptr, "continues would make a loop"},
      {"a Viewer continuing a phone", [](RuleBench& b) { b.member(kViewerDevice, kPhone, kAnna); },
       [](Add& a) { a.continues = kViewerDevice; }, nullptr,
       "only a phone continues an earlier phone"},
      // the certificate, last
      {"a certificate signed by another key", none, [](Add& a) { a.cert_signer = &other_key(); },
       nullptr, "certificate not signed by the entry's author"},
      {"a certificate for another role", none,
       [](Add& a) { a.cert_change = [](cert::MemberCert& c) { c.role = kMirror; }; }, nullptr,
       "certificate fields do not match the entry"},
      {"a certificate of another family", none,
       [](Add& a) { a.cert_change = [](cert::MemberCert& c) { c.family.bytes.fill(0x99); }; },
       nullptr, "certificate fields do not match the entry"},
      {"a certificate with other permissions", none,
       [](Add& a) { a.cert_change = [](cert::MemberCert& c) { c.perms.push_back("more"); }; },
       nullptr, "certificate fields do not match the entry"},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new family for each row, so that neither a setup nor an applied entry changes the result
    // of the rows after it.
    DeviceFamily fresh;
    c.setup(fresh.bench);
    // A null author stands for the Photo home, which keeps the rows short.
    const TestSigner& author = c.author ? *c.author : home_key();
    EXPECT_EQ(show(fresh.add(with_add(c.change), author)), c.expected);
  }
}

// Starts from one valid body and spoils a single key at a time. Keys 4 and 8 to 11 are not among
// the missing ones, because the default Add leaves those fields empty and is still applied.
TEST(DeviceAddedRule, BodyRefusalsNameTheirKey) {
  DeviceFamily f;
  RuleBench& bench = f.bench;
  const DeviceAdded& rule = f.rule;
  const auto add = [&](const Add& a) { return f.add(a); };
  const Map good = Add{}.body(bench.anchor);
  const std::vector<std::pair<std::uint64_t, std::string>> missing = {
      {0, "body key 0 (device) missing"},      {1, "body key 1 (xkey) missing"},
      {2, "body key 2 (role) missing"},        {3, "body key 3 (name) missing"},
      {5, "body key 5 (permissions) missing"}, {6, "body key 6 (platform) missing"},
      {7, "body key 7 (cert) missing"},
  };
  for (const auto& [key, text] : missing) {
    // A copy for each key. Removing from the shared body would let the first missing key hide
    // those after it.
    Map body = good;
    body.remove(Value(key));
    EXPECT_EQ(show(bench.apply(rule, home_key().id(), body, 2)), text);
  }
  // An optional field may be left out, but if it is there its type is checked. The integer 7 is
  // wrong for each key listed here.
  const std::vector<std::pair<std::uint64_t, std::string>> wrong = {
      {0, "body key 0 (device) has the wrong type"},
      {4, "body key 4 (person) has the wrong type"},
      {8, "body key 8 (folder) has the wrong type"},
      {9, "body key 9 (continues) has the wrong type"},
      {10, "body key 10 (model) has the wrong type"},
      {11, "body key 11 (maker) has the wrong type"},
  };
  for (const auto& [key, text] : wrong) {
    Map body = good;
    body.insert(Value(key), Value(std::uint64_t{7}));
    EXPECT_EQ(show(bench.apply(rule, home_key().id(), body, 2)), text);
  }
  // A body that is not a map reads as empty: the first key is missing.
  EXPECT_EQ(show(bench.apply(rule, home_key().id(), Map{}, 2)), "body key 0 (device) missing");
  // The author is checked before the body.
  EXPECT_EQ(show(bench.apply(rule, kMirrorDevice, Map{}, 2)), "not allowed");
  // A certificate that does not decode gives its own error's text.
  const std::string text =
      show(add(with_add([](Add& a) { a.cert_bytes = std::vector<std::uint8_t>{0xA0}; })));
  // The exact wording belongs to the certificate's decoder, so it is not fixed here. The two
  // checks show that the entry is refused, and that it is refused before the certificate's fields
  // are compared with the entry.
  EXPECT_NE(text, "applied");
  EXPECT_NE(text, "certificate fields do not match the entry");
}

// Reads back what one applied phone writes: the member, its device keys and its folder.
TEST(DeviceAddedRule, WritesMemberKeysAndFolder) {
  DeviceFamily f;
  RuleBench& bench = f.bench;
  const auto add = [&](const Add& a) { return f.add(a); };
  Add a = Add{}.phone(kAnna);
  a.model = "Pixel 8";
  a.maker = "Google";
  ASSERT_EQ(show(add(a)), "applied");
  // Taken after the entry is applied, since its hash and order key are part of the values expected
  // below.
  const auto& e = *bench.last_entry;
  const state::State& s = bench.state;
  EXPECT_TRUE(s.is_member(kNew));
  EXPECT_EQ(s.role_code(kNew), kPhone);
  EXPECT_EQ(s.device_person(kNew), kAnna);
  EXPECT_EQ(s.device_platform(kNew), 1u);
  // The state keeps the hash of the entry that carried the certificate, so the certificate can be
  // found again through the entry.
  EXPECT_EQ(s.device_cert_entry(kNew), e.hash());
  EXPECT_EQ(*bench.value(fold::member_key(kNew)),
            fold::member_value(a.xkey, 1, kAnna.bytes, a.permissions, e.hash().bytes));
  EXPECT_EQ(*bench.value(state::keys::device(kNew, "name")), Value("Study"));
  EXPECT_EQ(*bench.value(state::keys::device(kNew, "model")), Value("Pixel 8"));
  EXPECT_EQ(*bench.value(state::keys::device(kNew, "maker")), Value("Google"));
  // The folder is filed under the person and then the device, and its start is the entry's order
  // key and not a clock reading, so records holding the same entries agree on it.
  EXPECT_EQ(*bench.value(state::keys::folder(kAnna, kNew.text(), "since")),
            e.order_key().to_value());
  EXPECT_EQ(*bench.value(state::keys::folder(kAnna, kNew.text(), "name")), Value("Anna's phone"));
  EXPECT_FALSE(bench.state.contains(state::keys::device(kNew, "continues")));
  // A phone must not join the set of Photo homes, which the rule keeps in the context beside the
  // state.
  EXPECT_FALSE(bench.context.photo_home_devices.contains(kNew));
}

// Adds a Photo home, removes it and adds it again as a Viewer, to show that nothing of the first
// membership is left over.
TEST(DeviceAddedRule, AgainClosesTheRemovalAndDropsOldModel) {
  DeviceFamily f;
  RuleBench& bench = f.bench;
  const auto add = [&](const Add& a) { return f.add(a); };
  Add first = with_add([](Add& a) {
    a.role = kPhotoHome;
    a.model = "Mac mini";
  });
  ASSERT_EQ(show(add(first)), "applied");
  EXPECT_TRUE(bench.context.photo_home_devices.contains(kNew));
  EXPECT_TRUE(bench.state.contains(state::keys::device(kNew, "model")));

  bench.removed(kNew, 2, 4, false);
  // Must come after the removal of kNew, because the check on the last period below relies on this
  // one being the newest.
  bench.removed(kViewerDevice, 2, 1, false);  // another device's period stays open
  // The index has to be saved now: adding the device again takes it out of open_removals, while
  // the period itself stays in the list.
  const std::size_t period = bench.context.open_removals.at(kNew);

  // This entry names no model, so the old "Mac mini" must go and not be carried into the new
  // membership.
  ASSERT_EQ(show(add(with_add([](Add& a) { a.role = kViewer; }))), "applied");
  EXPECT_TRUE(bench.state.is_member(kNew));
  EXPECT_FALSE(bench.state.contains(state::keys::device(kNew, "removed")));
  EXPECT_FALSE(bench.state.contains(state::keys::device(kNew, "model")));
  EXPECT_FALSE(bench.context.open_removals.contains(kNew));
  // The period ends exactly at the order key of the entry that brought the device back.
  EXPECT_EQ(bench.context.removal_periods[period].until, bench.last_entry->order_key());
  EXPECT_FALSE(bench.context.removal_periods.back().until.has_value());
  EXPECT_TRUE(bench.context.open_removals.contains(kViewerDevice));
  // No longer a Photo home.
  EXPECT_FALSE(bench.context.photo_home_devices.contains(kNew));
}

TEST(DeviceAddedRule, PhoneContinuingAnEarlierPhoneKeepsItsFolder) {
  DeviceFamily f;
  RuleBench& bench = f.bench;
  const auto add = [&](const Add& a) { return f.add(a); };
  const DeviceId first = device(0x50);
  bench.member(first, kPhone, kAnna);
  // The folder name is written by hand, so that the earlier phone has a folder for the new one to
  // take over.
  bench.set(state::keys::folder(kAnna, first.text(), "name"), Value("Anna's phone"));
  // The entry still has to carry a folder name, as a phone needs one, but "New phone" is not
  // written when the phone continues another.
  Add next = Add{}.phone(kAnna, "New phone");
  next.continues = first;
  ASSERT_EQ(show(add(next)), "applied");
  EXPECT_EQ(*bench.value(state::keys::device(kNew, "continues")), Value(first.bytes));
  EXPECT_FALSE(bench.state.contains(state::keys::folder(kAnna, kNew.text(), "since")));
  EXPECT_FALSE(bench.state.contains(state::keys::folder(kAnna, kNew.text(), "name")));
  // Asking for the folder of kNew leads to the first phone, so photos from both phones belong to
  // one folder.
  EXPECT_EQ(bench.state.folder_device(kNew), first);
}

// ---- drives ----

TEST(DriveRemovedRule, RefusalsInCheckOrder) {
  const DeviceId home = device(0x10), mirror = device(0x11), root = device(0x12);
  const DriveId d = drive(0xD1);
  const Map body = Map{}.with(0, d.to_value());
  struct Case {
    std::string_view what;
    std::function<void(RuleBench&)> setup;
    DeviceId author;
    Map body;
    std::string expected;
  };
  const auto added = [&](RuleBench& b) { b.drive_added(d); };
  const std::vector<Case> cases = {
      {"a Mirror", added, mirror, body, "not allowed"},
      {"the root key alone", added, root, body, "not allowed"},
      {"no drive", added, home, Map{}, "body key 0 (drive) missing"},
      {"a drive ID of 15 bytes", added, home, Map{}.with(0, Value(qor_cbor::Bytes(15, 1))),
       "body key 0 (drive) has the wrong type"},
      {"a drive never added", [](RuleBench&) {}, home, body, "drive not added"},
      {"a drive removed already",
       [&](RuleBench& b) {
         // The drive has to be added before it is removed; otherwise the row would test a drive
         // never added.
         b.drive_added(d);
         b.drive_removed(d);
       },
       home, body, "drive removed already"},
      {"a drive of the family", added, home, body, "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b;
    b.root(root);
    b.member(home, kPhotoHome);
    b.member(mirror, kMirror);
    // Runs after the members are in place, so a setup deals with the drive alone.
    c.setup(b);
    EXPECT_EQ(show(b.apply(DriveRemoved{}, c.author, c.body, 10)), c.expected);
  }
}

// Both removals go through the rule, where the table marks the drive as removed through the bench.
// This shows that the key the rule writes is the one it later reads.
TEST(DriveRemovedRule, SecondRemovalOfTheSameDriveIsRefused) {
  RuleBench b;
  const DeviceId home = device(0x10);
  const DriveId d = drive(0xD1);
  b.member(home, kPhotoHome);
  b.drive_added(d);
  ASSERT_EQ(show(b.apply(DriveRemoved{}, home, Map{}.with(0, d.to_value()), 10)), "applied");
  EXPECT_EQ(*b.value("drive/" + d.text() + "/removed"), Value(true));
  EXPECT_EQ(show(b.apply(DriveRemoved{}, home, Map{}.with(0, d.to_value()), 10)),
            "drive removed already");
}

// ---- mirror status ----

TEST(MirrorStatusRule, RefusalsInCheckOrder) {
  const DeviceId home = device(0x10), mirror = device(0x11), viewer = device(0x13),
                 outsider = device(0x14);
  const DriveId d = drive(0xD1), gone = drive(0xD2), never = drive(0xD3);
  // Fills keys 2 to 4 with valid numbers, so rows differ in their target: key 0 for a device, key
  // 1 for a drive. Key 5 may be left out, and one row adds it with a wrong type.
  const auto status = [](std::optional<Value> dev, std::optional<Value> drv) {
    Map m = Map{}.with(2, 1000).with(3, 20).with(4, 30000);
    if (dev) m.insert(0, *dev);
    if (drv) m.insert(1, *drv);
    return m;
  };
  struct Case {
    std::string_view what;
    DeviceId author;
    Map body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not a member", outsider, status(outsider.to_value(), std::nullopt), "not allowed"},
      {"no complete_ms", mirror, Map{}.with(0, mirror.to_value()),
       "body key 2 (complete_ms) missing"},
      {"a device of 31 bytes", mirror, status(Value(qor_cbor::Bytes(31, 1)), std::nullopt),
       "body key 0 (device) has the wrong type"},
      {"skipped as text", mirror, status(mirror.to_value(), std::nullopt).with(5, "x"),
       "body key 5 (skipped) has the wrong type"},
      {"both device and drive", mirror, status(mirror.to_value(), d.to_value()),
       "exactly one of device and drive"},
      {"neither", mirror, status(std::nullopt, std::nullopt), "exactly one of device and drive"},
      {"a Mirror for another device", mirror, status(viewer.to_value(), std::nullopt),
       "not allowed"},
      {"a Viewer for itself", viewer, status(viewer.to_value(), std::nullopt), "not allowed"},
      {"a Photo home for itself", home, status(home.to_value(), std::nullopt), "not allowed"},
      {"a Mirror for itself", mirror, status(mirror.to_value(), std::nullopt), "applied"},
      {"a Mirror for a drive", mirror, status(std::nullopt, d.to_value()), "not allowed"},
      {"the Photo home for a removed drive", home, status(std::nullopt, gone.to_value()),
       "drive not added, or removed"},
      {"the Photo home for a drive never added", home, status(std::nullopt, never.to_value()),
       "drive not added, or removed"},
      {"the Photo home for a drive", home, status(std::nullopt, d.to_value()), "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b;
    b.member(home, kPhotoHome);
    b.member(mirror, kMirror);
    b.member(viewer, kViewer);
    b.drive_added(d);
    // This drive is added and then removed, while the third one is never mentioned to the bench.
    // Both get the same text, so a status does not tell the two apart.
    b.drive_added(gone);
    b.drive_removed(gone);
    EXPECT_EQ(show(b.apply(MirrorStatus{}, c.author, c.body, 11)), c.expected);
  }
}

// The first status has a skipped count and is stored as four numbers. The second has none and is
// stored as three, so the old count of 3 is neither kept nor turned into a zero.
TEST(MirrorStatusRule, LaterStatusReplacesAndSkippedIsAppended) {
  RuleBench b;
  const DeviceId mirror = device(0x11), home = device(0x10);
  const DriveId d = drive(0xD1);
  b.member(mirror, kMirror);
  b.member(home, kPhotoHome);
  b.drive_added(d);
  const std::string key = "mirror/" + mirror.text() + "/status";
  ASSERT_EQ(show(b.apply(MirrorStatus{}, mirror,
                         body::ComputerMirrorStatus{mirror, 1000, 20, 30000, 3}.body(), 11)),
            "applied");
  EXPECT_EQ(*b.value(key), Value(Array{Value(1000), Value(20), Value(30000), Value(3)}));
  ASSERT_EQ(show(b.apply(MirrorStatus{}, mirror,
                         Map{}.with(0, mirror.to_value()).with(2, 2000).with(3, 1).with(4, 2), 11)),
            "applied");
  EXPECT_EQ(*b.value(key), Value(Array{Value(2000), Value(1), Value(2)}));
  ASSERT_EQ(show(b.apply(MirrorStatus{}, home, body::DriveMirrorStatus{d, 5, 6, 7, 0}.body(), 11)),
            "applied");
  // A drive's status is stored under the drive's own ID, apart from the Mirror's.
  EXPECT_TRUE(b.state.contains("mirror/" + d.text() + "/status"));
}

}  // namespace
}  // namespace qor_record::rules::testing
