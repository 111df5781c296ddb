/*
 * Checks the identifier types through their text, order, hash and CBOR forms. Most kinds are a
 * one-letter prefix followed by lower-case base32 and are parsed strictly, while a Hash32 is plain
 * hex and is read leniently. A refused parse gives an error that carries only the kind's name,
 * without the text that was refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_set>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::ids {
namespace {

template <class T>
T filled(std::uint8_t b) {
  T id;
  id.bytes.fill(b);
  return id;
}

// 32 bytes are 256 bits: 51 full base32 characters and one bit over. With all bits set, that bit
// padded to 10000 is 16, or "q". 16 bytes are 128 bits: 25 characters and three bits over, padded
// to 11100, which is 28, or "4". A hash has no prefix and uses hex.
TEST(Ids, TextForms) {
  EXPECT_EQ(filled<DeviceId>(0).text(), "d" + std::string(52, 'a'));
  EXPECT_EQ(filled<DeviceId>(0xFF).text(), "d" + std::string(51, '7') + "q");
  EXPECT_EQ(filled<FamilyId>(0xFF).text(), "f" + std::string(25, '7') + "4");
  EXPECT_EQ(filled<PersonId>(0xFF).text(), "p" + std::string(25, '7') + "4");
  EXPECT_EQ(filled<DriveId>(0).text(), "m" + std::string(26, 'a'));
  EXPECT_EQ(filled<SourceId>(0).text(), "s" + std::string(26, 'a'));
  EXPECT_EQ(filled<Hash32>(0xAB).text(), [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }());
}

// Each kind of parse failure, for each parser, gives only the static name.
TEST(Ids, ParsersRefuseWithTheirStaticName) {
  // The bodies without their prefix let each case below break one thing at a time. The small one
  // comes from a 16-byte kind, so it is valid base32 of the wrong length for a device.
  const std::string device_body = filled<DeviceId>(0x5A).text().substr(1);
  const std::string small_body = filled<PersonId>(0x5A).text().substr(1);
  const std::pair<std::string, std::string_view> device_refusals[] = {
      {"", "device ID"},
      {"d", "device ID"},
      {"p" + device_body, "device ID"},                 // wrong prefix
      {device_body, "device ID"},                       // no prefix
      {"D" + device_body, "device ID"},                 // prefix in upper case
      {"d" + small_body, "device ID"},                  // decodes to 16 bytes
      {"d" + std::string(51, '7') + "r", "device ID"},  // non-zero leftover bit
      {"d" + device_body + "a", "device ID"},           // one character too many
  };
  for (const auto& [text, name] : device_refusals) {
    auto r = DeviceId::from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().name, name);
    EXPECT_EQ(r.error().message(), name);
  }
  EXPECT_EQ(FamilyId::from_str("").error().name, "family ID");
  // The prefix is right here, so the refusal comes from the length.
  EXPECT_EQ(PersonId::from_str("p" + device_body).error().name, "person ID");  // 32 bytes
  EXPECT_EQ(DriveId::from_str("p" + small_body).error().name, "drive ID");
  EXPECT_EQ(SourceId::from_str("m" + small_body).error().name, "source ID");
  EXPECT_EQ(Hash32::from_str("").error().name, "hash");
  EXPECT_TRUE(PersonId::from_str("p" + small_body));
}

TEST(Ids, UpperCaseAnywhereIsRefused) {
  const std::string text = filled<DeviceId>(0x3C).text();
  ASSERT_TRUE(DeviceId::from_str(text));
  // Starts after the prefix, whose upper-case form is refused in the test above. Digits have no
  // case and are skipped.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] < 'a' || text[i] > 'z') continue;
    std::string upper = text;
    upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    EXPECT_FALSE(DeviceId::from_str(upper)) << upper;
  }
}

TEST(Ids, TextRoundTripsForEveryKind) {
  DeviceId d;
  FamilyId f;
  // The cast wraps modulo 256: the last byte is 31 * 29 + 3 = 902, stored as 134. The varied bytes
  // would expose a swapped or lost position, which a filled ID can't.
  for (std::size_t i = 0; i < 32; ++i) d.bytes[i] = static_cast<std::uint8_t>(i * 29 + 3);
  for (std::size_t i = 0; i < 16; ++i) f.bytes[i] = static_cast<std::uint8_t>(255 - i * 13);
  EXPECT_EQ(d.text().size(), 53u);
  EXPECT_EQ(f.text().size(), 27u);
  EXPECT_EQ(DeviceId::from_str(d.text()), d);
  EXPECT_EQ(FamilyId::from_str(f.text()), f);
  EXPECT_EQ(PersonId::from_str(PersonId{f.bytes}.text()), PersonId{f.bytes});
  EXPECT_EQ(DriveId::from_str(DriveId{f.bytes}.text()), DriveId{f.bytes});
  EXPECT_EQ(SourceId::from_str(SourceId{f.bytes}.text()), SourceId{f.bytes});
  EXPECT_EQ(Hash32::from_str(Hash32{d.bytes}.text()), Hash32{d.bytes});
}

TEST(Ids, HashTextIsReadLeniently) {
  Hash32 h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(0xF0 - i);
  const std::string lower = h.text();
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(Hash32::from_str(upper), h);
  EXPECT_EQ(Hash32::from_str(upper)->text(), lower);
  std::string spaced;
  // Breaks the 64 digits into groups of eight, with a space after the first, a newline after the
  // second and so on, so white space also falls at the very end.
  for (std::size_t i = 0; i < lower.size(); i += 8)
    spaced += lower.substr(i, 8) + (i % 16 ? "\n" : " ");
  EXPECT_EQ(Hash32::from_str(spaced), h);
  // Lengths 63 and 65 are odd and can't be whole bytes; 66 and 62 are valid hex but give 33 and 31
  // bytes.
  for (const std::string& bad : {lower.substr(1), lower + "0", lower + "00", lower.substr(2)}) {
    EXPECT_EQ(Hash32::from_str(bad).error().name, "hash") << bad.size();
  }
}

// The prefix counts towards the eight characters, so seven of them come from the identifier.
TEST(Ids, ShortDeviceText) {
  const DeviceId d = filled<DeviceId>(0x42);
  EXPECT_EQ(d.short_text().size(), 8u);
  EXPECT_EQ(d.short_text(), d.text().substr(0, 8));
  EXPECT_EQ(filled<DeviceId>(0).short_text(), "daaaaaaa");
}

TEST(Ids, OrderIsByBytesNotByText) {
  // 0x00.. encodes to "a..." and 0xF8.. to "7..."; as texts "7" < "a", but
  // the identifiers order by their bytes.
  const DeviceId low = filled<DeviceId>(0x00);
  DeviceId mid = filled<DeviceId>(0x00);
  // Differs from `low` in the last byte only, so the comparison has to reach the end to tell them
  // apart.
  mid.bytes[31] = 1;
  const DeviceId high = filled<DeviceId>(0xF8);
  EXPECT_LT(low, mid);
  EXPECT_LT(mid, high);
  EXPECT_GT(low.text(), high.text());
  std::vector<DeviceId> ids = {high, low, mid};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<DeviceId>{low, mid, high}));
  std::map<DeviceId, int> by_id = {{high, 3}, {low, 1}};
  EXPECT_EQ(by_id.begin()->second, 1);
}

TEST(Ids, HashingDisplayAndCbor) {
  // Equal identifiers must hash alike, or the repeated one would stay as a third element.
  std::unordered_set<PersonId> set = {filled<PersonId>(1), filled<PersonId>(2),
                                      filled<PersonId>(1)};
  EXPECT_EQ(set.size(), 2u);
  std::unordered_set<Hash32> hashes = {filled<Hash32>(7)};
  EXPECT_TRUE(hashes.contains(filled<Hash32>(7)));

  const DeviceId d = filled<DeviceId>(9);
  const DeviceId& ref = d;
  std::ostringstream os;
  os << ref;
  EXPECT_EQ(os.str(), d.text());
  EXPECT_EQ(fmt::format("{}", d), d.text());
  EXPECT_EQ(fmt::format("{:>80}", d), d.text());  // width is not applied
  EXPECT_EQ(fmt::format("[{}]", filled<Hash32>(1)), "[" + filled<Hash32>(1).text() + "]");
  EXPECT_EQ(fmt::to_string(filled<Hash32>(1)), filled<Hash32>(1).text());

  // In CBOR an identifier is its raw bytes, not its text, so no prefix is carried: 32 bytes for a
  // device, 16 for a family.
  const qor_cbor::Value v = d.to_value();
  ASSERT_NE(v.as_bytes(), nullptr);
  EXPECT_EQ(v.as_fixed<32>(), d.bytes);
  EXPECT_EQ(filled<FamilyId>(3).to_value().as_bytes()->size(), 16u);
}

}  // namespace
}  // namespace qor_record::ids
