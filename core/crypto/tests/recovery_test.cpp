/*
 * Checks that a recovery secret turns into a phrase of words and back, that typed phrases are read
 * leniently in form but strictly in content, and that the family root key follows from the secret.
 * Secrets enter the tests as hexadecimal text and phrases are mostly built by repeating one word.
 * RecoverySecret::from_words is the common path: it returns either a secret, whose bytes are
 * compared, or a WordsError, whose kind and position are compared.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "qor/crypto/recovery.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/hex.hpp"

using namespace qor_crypto::recovery;
using qor_testkit::from_hex;
using qor_testkit::to_hex;

namespace {

// Reads the result without checking it, so the text must describe 16 or 32 bytes. Refused lengths
// are tested by calling from_bytes directly.
RecoverySecret secret(std::string_view hex_bytes) {
  auto bytes = from_hex(hex_bytes);
  return *RecoverySecret::from_bytes(bytes);
}

std::string join(const std::vector<std::string_view>& words, std::string_view sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// Gives n copies and, when last is not empty, one word more: repeat("abandon", 11, "about") has 12
// words. The counts expected in the refusal cases rest on this.
std::string repeat(std::string_view word, int n, std::string_view last = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  if (!last.empty()) (out += ' ') += last;
  return out;
}

const std::string kZeroPhrase = repeat("abandon", 11, "about");

}  // namespace

TEST(RecoveryWords, SixteenZeroBytesAreAbandonTimesElevenAndAbout) {
  auto words = secret("00000000000000000000000000000000").to_words();
  ASSERT_EQ(words.count(), 12u);
  // 128 bits of secret and 4 checksum bits make 132, or 12 words of 11 bits. The last word holds
  // the final 7 secret bits, all zero, and the checksum 0011, so its index is 3.
  EXPECT_EQ(words.index(11), 3);
  EXPECT_EQ(words.phrase(), kZeroPhrase);
  // Kept in a variable so that both iterators below come from views of the same text.
  auto phrase = words.phrase();
  EXPECT_EQ(std::count(phrase.view().begin(), phrase.view().end(), ' '), 11);
  EXPECT_EQ(join(words.words()), kZeroPhrase);
  auto back = RecoverySecret::from_words(kZeroPhrase);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(back->bytes()), "00000000000000000000000000000000");
}

// The 12- and 24-word English vectors published with BIP-39.
TEST(RecoveryWords, MatchBip39EnglishVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon art"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
       "worth useful legal winner thank year wave sausage worth title"},
      {"8080808080808080808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
       "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
       "zoo "
       "vote"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
       "fancy gospel tennis maple dilemma loan word shrug inflict delay length"},
      {"c0ba5a8e914111210f2bd131f3d5e08d",
       "scheme spot photo card baby mountain device kick cradle pact join borrow"},
      {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
       "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol "
       "speed nation flash devote level hobby quick inner drive ghost inside"},
      {"23db8160a31d3e0dca3688ed941adbf3",
       "cat swing flag economy stadium alone churn speed unique patch report train"},
      {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
       "all hour make first leader extend hole alien behind guard gospel lava path output census "
       "museum junior mass reopen famous sing advance salt reform"},
      {"f30f8c1da665478f49b001d94c5fc452",
       "vessel ladder alter error federal sibling chat ability sun glass valve picture"},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
       "screen patrol group space point ten exist slush involve unfold"},
  };
  // Each vector is checked in both directions, as an error made equally in writing and reading
  // would cancel out in a plain round trip. 16 bytes give 12 words and 32 bytes give 24.
  for (auto [entropy, phrase] : vectors) {
    auto s = secret(entropy);
    EXPECT_EQ(s.to_words().phrase(), phrase) << entropy;
    auto back = RecoverySecret::from_words(phrase);
    ASSERT_TRUE(back) << phrase;
    EXPECT_EQ(to_hex(back->bytes()), entropy);
    EXPECT_EQ(back->word_count(), s.to_words().count());
  }
}

TEST(RecoveryWords, TypedTextIsNormalisedBeforeMatching) {
  // Every text is another way to type the same phrase, so all of them must give sixteen zero
  // bytes. Case, the kind and amount of white space, letter width and shortening may vary freely.
  const std::string texts[] = {
      "ABANDON abandon Abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "ABOUT",
      "  abandon\tabandon\n\nabandon   abandon\r\nabandon abandon abandon abandon abandon abandon "
      "abandon about \n",
      // no-break space, ideographic space, line separator
      "abandon\u00A0abandon\u3000abandon\u2028abandon abandon abandon abandon abandon abandon "
      "abandon abandon about",
      // full-width Latin letters
      "\uFF41\uFF42\uFF41\uFF4E\uFF44\uFF4F\uFF4E abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon \uFF21\uFF22\uFF2F\uFF35\uFF34",
      // shortened to unique beginnings of four or more letters
      "aban aband abando abandon aban aban aban aban aban aban aban abou",
  };
  for (const auto& text : texts) {
    auto s = RecoverySecret::from_words(text);
    ASSERT_TRUE(s) << text << ": " << s.error().message();
    EXPECT_EQ(to_hex(s->bytes()), "00000000000000000000000000000000");
  }
}

TEST(RecoveryWords, RefusalsAreToldApartInOrder) {
  struct Case {
    std::string text;
    WordsError error;
  };
  // Positions count from 1. Bytes that are not valid UTF-8 make an unknown word and not an error
  // of their own. Only 12 and 24 words are accepted, so 15 and 18 are refused although BIP-39
  // defines them. Twelve times "abandon" has known words and a right count but ends in index 0
  // where the checksum needs 3, so only the checksum can fail.
  const Case cases[] = {
      {"aba " + repeat("abandon", 10, "about"), WordsError::unknown_word(1)},  // 3 letters
      {repeat("abandon", 4) + " abandonx " + repeat("abandon", 6, "about"),
       WordsError::unknown_word(5)},
      {repeat("abandon", 2) + " abandoné " + repeat("abandon", 8, "about"),
       WordsError::unknown_word(3)},
      {repeat("abandon", 2) + " \xFF\xFE " + repeat("abandon", 8, "about"),
       WordsError::unknown_word(3)},
      // a three-letter word of the list is itself, not a beginning
      {repeat("abandon", 5) + " act " + repeat("abandon", 5, "about"), WordsError::bad_checksum()},
      // an unknown word is reported before a wrong count, even after the 24th
      {repeat("abandon", 3) + " nope", WordsError::unknown_word(4)},
      {repeat("abandon", 25) + " nope", WordsError::unknown_word(26)},
      {repeat("abandon", 10, "about"), WordsError::wrong_count(11)},
      {repeat("abandon", 12, "about"), WordsError::wrong_count(13)},
      {repeat("abandon", 14, "about"), WordsError::wrong_count(15)},
      {repeat("abandon", 17, "about"), WordsError::wrong_count(18)},
      {repeat("abandon", 22, "about"), WordsError::wrong_count(23)},
      {repeat("abandon", 25), WordsError::wrong_count(25)},
      {"", WordsError::wrong_count(0)},
      {" \t\n", WordsError::wrong_count(0)},
      {repeat("abandon", 12), WordsError::bad_checksum()},
      {repeat("zoo", 11, "zoo"), WordsError::bad_checksum()},
      {repeat("abandon", 24), WordsError::bad_checksum()},
  };
  for (const auto& c : cases) {
    auto r = RecoverySecret::from_words(c.text);
    ASSERT_FALSE(r) << c.text;
    // Equality includes the position or the count, so an error of the right kind at the wrong word
    // still fails the case.
    EXPECT_EQ(r.error(), c.error) << c.text << ": " << r.error().message();
  }
  EXPECT_EQ(WordsError::unknown_word(3).code(), "word_not_in_list");
  // The position appears in the message, while the code names just the kind of error.
  EXPECT_EQ(WordsError::unknown_word(3).message(), "word 3 is not in the word list");
  EXPECT_EQ(WordsError::wrong_count(13).code(), "wrong_count");
  EXPECT_EQ(WordsError::bad_checksum().code(), "checksum_failed");
}

TEST(RecoveryWords, EveryWordReadsBackFromItsFirstFourLetters) {
  // The list's words are unique in their first four letters; each word,
  // placed last where the checksum lives, must be found by those alone.
  std::ifstream list(qor_testing::path("QOR_BIP39_ENGLISH_FILE"));
  std::string word;
  std::size_t index = 0;
  while (std::getline(list, word)) {
    // Words of three or four letters are typed whole, since they have no shorter form that would
    // be accepted.
    std::string typed = repeat("abandon", 11, word.size() > 4 ? word.substr(0, 4) : word);
    auto r = RecoverySecret::from_words(typed);
    // After eleven zero words, 7 bits of the last word are free and 4 must match the checksum, so
    // only 128 of the 2048 words give a valid phrase. The others may fail on the checksum but not
    // as unknown words, which would mean the lookup missed them.
    if (!r) {
      EXPECT_EQ(r.error(), WordsError::bad_checksum()) << typed;
    }
    ++index;
  }
  // Without this count, a list that could not be opened would run the loop zero times and the test
  // would pass.
  EXPECT_EQ(index, 2048u);
}

TEST(RecoverySecret, RootKeyDependsOnAllBytesAndLengths) {
  auto short_secret = secret("009e604a6e419cd6a010ed980eea3d8a");
  // The long secret is the short one written twice. A root key made from the first 16 bytes alone
  // would be the same for both, and the comparison below would catch it.
  auto long_secret = secret("000410e21e9aa9f5411b73acbf2b3bfa23c171be1ea3c9aec696d304c0357e4d");
  auto same = secret("009e604a6e419cd6a010ed980eea3d8a");
  EXPECT_EQ(short_secret.family_root_key().public_key(), same.family_root_key().public_key());
  EXPECT_NE(short_secret.family_root_key().public_key(),
            long_secret.family_root_key().public_key());
  // BIP-39 has phrases for 24 bytes, but here only 16 and 32 are accepted.
  EXPECT_FALSE(RecoverySecret::from_bytes(std::vector<std::uint8_t>(24)));
  EXPECT_EQ(long_secret.to_words().count(), 24u);
}

TEST(RecoverySecret, GeneratedSecretsAreSixteenBytesAndRoundTrip) {
  auto s = RecoverySecret::generate();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes().size(), 16u);
  // The phrase is a temporary that lives until the end of this statement, so the view stays valid
  // while from_words reads it. Do not store that view in a variable.
  auto back = RecoverySecret::from_words(s->to_words().phrase().view());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}
