// The welcome the Photo home builds, read back by an independent CBOR
// implementation, and the folder names proposed for new devices.

#include <cstdlib>
#include <fstream>
#include <numeric>

#include "qor/record/formats/cert.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_net::pairing {
namespace {

using testing::PairingFixture;
using testing::TestFamily;
using testing::welcome_of;

// The model comes first, and the device's name follows in brackets only when it adds something. A
// name like "phone", or one already found in the model, is dropped, with case and outer blanks
// ignored. With neither a model nor a name left, the folder is "Device".
TEST(SuggestedDeviceFolder, PrefersTheModelAndAddsAnOwnName) {
  struct Case {
    std::optional<std::string_view> model;
    std::string_view name;
    std::string_view folder;
  };
  const std::string fifty = "Abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvw";
  // Of 40 characters, 36 for the model and 3 for the blank and brackets leave just one for the
  // name, so the model is expected to stand alone. The 50-character model is itself cut to 40.
  const std::string long_model(36, 'M');
  const std::string longer_model(50, 'M');
  const std::string forty(40, 'M');
  const Case cases[] = {
      {"Pixel 8", "phone", "Pixel 8"},
      {"Pixel 8", "  PHONE ", "Pixel 8"},
      {"Galaxy S24 Ultra", "galaxy", "Galaxy S24 Ultra"},
      {"iPad Pro", "iPad Pro", "iPad Pro"},
      {std::nullopt, "Ben's phone", "Ben's phone"},
      {"", "Ben's phone", "Ben's phone"},
      {std::nullopt, " ", "Device"},
      {"Pixel 8", "", "Pixel 8"},
      {"Pixel 8", "Ben's phone", "Pixel 8 (Ben's phone)"},
      // 7 + 2 + 30 + 1: the name cut to 30 characters, its end trimmed.
      {"Pixel 8", fifty, "Pixel 8 (Abcdefghijklmnopqrstuvwxyz abc)"},
      {"Pixel 8", "Abcdefghijklmnopqrstuvwxyz abcd", "Pixel 8 (Abcdefghijklmnopqrstuvwxyz abc)"},
      {long_model, "Ben", long_model},
      {longer_model, "Ben", forty},
      // The cut ends on a blank, which goes.
      {"Pixel 8", "Abcdefghijklmnopqrstuvwxyzabc xyz", "Pixel 8 (Abcdefghijklmnopqrstuvwxyzabc)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suggested_device_folder(c.model, c.name), c.folder) << c.name;
  }
  // The name has 31 characters and loses its last one: 7 + 2 + 30 + 1 fills the limit exactly.
  EXPECT_EQ(suggested_device_folder("Pixel 8", "Abcdefghijklmnopqrstuvwxyz abcd").size(), 40u);
}

// The cases fix the limit at 524,288 bytes, itself still allowed: 300,000 + 224,288 fits and one
// byte more does not. In the third case the final entry of 1 byte would still fit, but nothing
// after the first refused entry is taken, so the result is an unbroken start of the list.
TEST(EntriesWithin, StopsAtTheFirstEntryPastTheLimit) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t kept;
  };
  const Case cases[] = {
      {{300'000, 200'000, 100'000}, 2},
      {{300'000, 224'288, 1}, 2},
      {{300'000, 224'289, 1}, 1},
      {{600'000, 1}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(entries_within(c.sizes, kWelcomeEntryBytes), c.kept);
}

TEST_F(PairingFixture, TheWelcomeCarriesWhatANewMemberNeeds) {
  const std::uint64_t id = open_code();
  // `show` comes before `confirm` because the welcome is read from the receiver that `show` gave
  // back.
  auto shown = show(new_phone());
  auto ok = confirm(ctx, id, new_person("Ben"));
  ASSERT_TRUE(ok) << ok.error().message();
  auto w = welcome_of(shown.rx);
  ASSERT_TRUE(w);

  auto cert = qor_record::cert::MemberCert::verify(w->member_cert);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->cert.subject, new_phone().device);
  EXPECT_EQ(cert->cert.box, new_phone().box_key);
  EXPECT_EQ(cert->cert.role, 4u);
  EXPECT_EQ(cert->cert.person, ok->person);
  // The home's device key signs the new certificate, not the root, which is why the chain below
  // needs one link.
  EXPECT_EQ(cert->signer, TestFamily::id(f.home));
  // The Photo home's certificate, signed by the root, proves the signer.
  ASSERT_EQ(w->chain.size(), 1u);
  EXPECT_EQ(w->chain[0], *record.read([&](const FamilyRecord& r) {
    return family::member_cert(r, TestFamily::id(f.home));
  }));
  EXPECT_EQ(w->genesis,
            std::vector<std::uint8_t>(f.genesis->bytes().begin(), f.genesis->bytes().end()));
  EXPECT_TRUE(w->recovery_key_entries.empty());
  // Every membership entry of this small family, the new ones included.
  const std::size_t membership = record.read([](const FamilyRecord& r) {
    std::size_t n = 0;
    for (const Entry& e : r.all_entries()) n += qor_record::body::code::is_membership(e.type());
    return n;
  });
  EXPECT_EQ(w->entries.size(), membership);
  EXPECT_EQ(w->addresses, (std::vector<std::string>{"198.51.100.7:47801"}));
  EXPECT_EQ(w->person, ok->person);
  EXPECT_EQ(w->person_name, "Ben");
  EXPECT_EQ(w->clock, record.read([](const FamilyRecord& r) { return r.latest_hlc(); }));

  // The map form must lose no field, the optional ones included.
  auto again = msg::PairWelcome::from_map(w->to_map());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *w);
}

// The home's own certificate comes straight from the root, so there is nothing in between to
// prove. Without a person, both the id and the name stay unset.
TEST_F(PairingFixture, ACertificateSignedByTheRootHasAnEmptyChain) {
  auto w = build_welcome(ctx, TestFamily::id(f.home), std::nullopt);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->chain.empty());
  EXPECT_EQ(w->person, std::nullopt);
  EXPECT_EQ(w->person_name, std::nullopt);
}

TEST_F(PairingFixture, AWelcomeForADeviceWithoutCertificateIsRefused) {
  // Nothing confirmed the new phone in this test, so the record holds no certificate to put in the
  // welcome.
  auto w = build_welcome(ctx, new_phone().device, std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "pairing: no certificate for the new member");
}

TEST_F(PairingFixture, AWelcomeReadsBackCanonicallyAndKeepsItsEntriesUnderTheCut) {
  qor_testkit::TempDir dir("qor-net-pairing");
  // The stream is local to the lambda, so its destructor flushes and closes the file before the
  // Python script opens it.
  auto write = [&](const msg::PairWelcome& w, const std::string& name) {
    const auto bytes = qor_cbor::Value(w.to_map()).encode();
    std::ofstream out(dir.path() / (name + ".cbor"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  auto small = build_welcome(ctx, TestFamily::id(f.phone), f.person);
  ASSERT_TRUE(small);
  write(*small, "small");

  // Renames until the membership entries are well past the cut.
  const DeviceId mirror = TestFamily::id(f.mirror);
  // Five appends of 500 renames give 2,500 entries. The running number, 0 to 2,499, makes each
  // name different, and with the 90 letters behind it a name alone takes 91 to 94 bytes.
  for (int round = 0; round < 5; ++round) {
    std::vector<Item> items;
    for (int i = 0; i < 500; ++i) {
      const std::string name = std::to_string(round * 500 + i) + std::string(90, 'n');
      items.push_back(qor_record::body::DeviceRenamed{mirror, name, std::nullopt}.item());
    }
    auto written = record.append(*f.home_keys, std::move(items), *f.clock);
    ASSERT_TRUE(written) << written.error().message();
  }
  auto big = build_welcome(ctx, TestFamily::id(f.phone), f.person);
  ASSERT_TRUE(big);
  const std::size_t total =
      std::accumulate(big->entries.begin(), big->entries.end(), std::size_t{0},
                      [](std::size_t n, const auto& e) { return n + e.size(); });
  // With the check after it, this puts the total between 458,753 and 524,288 bytes: the list may
  // not pass the limit, nor stop more than 64 KiB short of it.
  EXPECT_LE(total, kWelcomeEntryBytes);
  // Only an entry that would not fit ends the list.
  EXPECT_GT(total + 65'536, kWelcomeEntryBytes);
  // The renames alone number 2,500, so a shorter list shows that some were really left out.
  EXPECT_LT(big->entries.size(), 2'500u);
  write(*big, "big");

  // The single quotes keep a path with blanks in one piece for the shell. The script gets the
  // directory and has to find both files there; any exit status but 0 fails the test.
  const std::string cmd = "/usr/bin/python3 '" +
                          std::string(qor_testing::source_dir() + "/core/net/pairing/data") +
                          "/welcome_check.py' '" + dir.str() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace qor_net::pairing
