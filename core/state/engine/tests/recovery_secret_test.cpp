// Recovery words from a request body: the known answers of the BIP-39
// English list, what typing may change, and the three refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qor/state/engine/family_setup.hpp"

namespace qor_state {
namespace {

using nlohmann::json;

json body_of(const std::vector<std::string>& words) { return json{{"recovery_words", words}}; }

std::vector<std::string> split(const std::string& phrase) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Runs while `at` is at most the size, so an empty phrase gives one empty word and a trailing
  // space a last empty one. For "a b", of size 3, it takes "a" and sets `at` to 2, then takes "b"
  // and sets it to 4, which ends the loop.
  while (at <= phrase.size()) {
    const auto space = phrase.find(' ', at);
    const auto end = space == std::string::npos ? phrase.size() : space;
    out.push_back(phrase.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The published test vectors of the list (entropy bytes, words).
struct Vector {
  // The value of each of the 16 entropy bytes.
  std::uint8_t fill;
  const char* phrase;
};
// Twelve words of 11 bits hold 132 bits: 128 of entropy and 4 of checksum, which end up in the
// last word. That is why sixteen zero bytes end in "about", number 3 of the list counted from 0,
// and not in "abandon", number 0.
constexpr Vector kVectors[] = {
    {0x00,
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon about"},
    {0x7f, "legal winner thank year wave sausage worth useful legal winner thank yellow"},
    {0x80, "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
    {0xff, "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
};

TEST(RecoverySecret, KnownAnswersBothWays) {
  for (const auto& v : kVectors) {
    auto secret = recovery_secret(body_of(split(v.phrase)));
    ASSERT_TRUE(secret) << v.phrase;
    EXPECT_EQ(secret->bytes().size(), 16U);
    for (auto b : secret->bytes()) EXPECT_EQ(b, v.fill) << v.phrase;
    EXPECT_EQ(secret->to_words().phrase(), std::string_view(v.phrase));
  }
}

TEST(RecoverySecret, TypingVariantsReadAlike) {
  const std::string zero = kVectors[0].phrase;
  const std::vector<std::vector<std::string>> variants = {
      // Upper and mixed case.
      split("ABANDON Abandon abandon abandon abandon abandon abandon abandon abandon abandon "
            "abandon ABOUT"),
      // Four-letter beginnings of exactly one list word.
      split("aban aban aban aban aban aban aban aban aban aban aban abou"),
      // Full-width letters, which compatibility normalisation folds.
      split("\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x84\xEF\xBD\x8F\xEF\xBD\x8E "
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
            "about"),
      // Six strings of two words each.
      {"abandon abandon", "abandon abandon", "abandon abandon", "abandon abandon",
       "abandon abandon", "abandon about"},
  };
  for (const auto& words : variants) {
    auto secret = recovery_secret(body_of(words));
    ASSERT_TRUE(secret) << json(words).dump();
    // Compared with the full lower-case phrase, so whatever was typed has been resolved to the
    // list's own words. The count applies after the strings are split, as six strings of two words
    // are accepted.
    EXPECT_EQ(secret->to_words().phrase(), std::string_view(zero));
  }
}

TEST(RecoverySecret, RefusalsNameTheirReason) {
  auto zero = split(kVectors[0].phrase);
  auto eleven = zero;
  eleven.pop_back();
  auto misspelt = zero;
  // Shares its first four letters with "abandon" but is not itself the beginning of a list word,
  // so the short form accepted above does not rescue it. It is the fourth word, and the reported
  // index 3 counts from zero.
  misspelt[3] = "abandn";
  auto bad_sum = zero;
  // Twelve valid words with a checksum of 0 where 3 is needed, so counting and look-up pass and
  // the checksum alone fails.
  bad_sum[11] = "abandon";

  struct Case {
    const char* name;
    json body;
    const char* reason;
    // Set for a word that is not in the list; the other refusals concern the words as a whole, and
    // their details must not hold an index at all.
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {"eleven words", body_of(eleven), "wrong_count", std::nullopt},
      {"misspelt fourth word", body_of(misspelt), "word_not_in_list", 3},
      {"bad checksum", body_of(bad_sum), "checksum_failed", std::nullopt},
      {"missing", json::object(), "wrong_count", std::nullopt},
      {"not an array", json{{"recovery_words", kVectors[0].phrase}}, "wrong_count", std::nullopt},
      {"a number in the array", json{{"recovery_words", json::array({"abandon", 7})}},
       "wrong_count", std::nullopt},
      {"a null in the array", json{{"recovery_words", json::array({"abandon", nullptr})}},
       "wrong_count", std::nullopt},
      {"not an object", json::array(), "wrong_count", std::nullopt},
      {"twenty-five words", body_of(std::vector<std::string>(25, "abandon")), "wrong_count",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = recovery_secret(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status(), 422) << c.name;
    EXPECT_EQ(r.error().code(), "validation_failed") << c.name;
    EXPECT_EQ(r.error().message(), "recovery_words") << c.name;
    const auto& details = r.error().details();
    ASSERT_TRUE(details) << c.name;
    EXPECT_EQ(details->at("reason"), c.reason) << c.name;
    if (c.index) {
      EXPECT_EQ(details->at("index"), *c.index) << c.name;
    } else {
      EXPECT_FALSE(details->contains("index")) << c.name;
    }
  }
}

}  // namespace
}  // namespace qor_state
