#include "qor/text/case.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/text/utf8.hpp"
#include "unicode_data.hpp"

namespace qor_text {
namespace {

using test::fields;

// Maps every scalar value (line feed excepted, it separates them) with `fn`
// in one call and compares each with `expected`. Both mappings here are
// context-free for the characters compared one by one, and line feed is
// neither cased nor case-ignorable, so it isolates every character.
template <typename Fn>
std::vector<std::string> mismatches(Fn fn, const std::map<char32_t, std::u32string>& expected) {
  std::string input;
  std::vector<char32_t> order;
  for (char32_t c : test::all_scalars()) {
    if (c == U'\n') continue;
    append_utf8(input, c);
    input.push_back('\n');
    order.push_back(c);
  }
  const std::string output = fn(input);
  std::vector<std::string> bad;
  std::size_t pos = 0;
  for (char32_t c : order) {
    const auto nl = output.find('\n', pos);
    if (nl == std::string::npos) {
      bad.push_back("output ends early");
      break;
    }
    const std::string got = output.substr(pos, nl - pos);
    pos = nl + 1;
    const auto it = expected.find(c);
    const std::string want =
        it == expected.end() ? from_scalars(std::u32string(1, c)) : from_scalars(it->second);
    if (got != want && bad.size() < 20)
      bad.push_back(fmt::format("U+{:04X}", static_cast<unsigned>(c)));
  }
  return bad;
}

TEST(CaseConformance, FullDefaultFoldingOfEveryCharacter) {
  std::map<char32_t, std::u32string> folds;
  const auto lines = test::ucd_lines("CaseFolding.txt");
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines[0].find("15.0.0"), std::string::npos);
  for (const auto& line : lines) {
    const auto f = fields(line);
    if (f.size() < 3 || (f[1] != "C" && f[1] != "F")) continue;
    folds[test::parse_scalars(f[0]).at(0)] = test::parse_scalars(f[2]);
  }
  ASSERT_GT(folds.size(), 1400u);
  EXPECT_EQ(mismatches([](std::string_view s) { return case_fold(s); }, folds),
            std::vector<std::string>{});
}

TEST(CaseConformance, FullLowerCaseOfEveryCharacter) {
  std::map<char32_t, std::u32string> lower;
  for (const auto& line : test::ucd_lines("UnicodeData.txt")) {
    const auto f = fields(line);
    if (f.size() > 13 && !f[13].empty()) {
      lower[test::parse_scalars(f[0]).at(0)] = test::parse_scalars(f[13]);
    }
  }
  for (const auto& line : test::ucd_lines("SpecialCasing.txt")) {
    const auto f = fields(line);
    if (f.size() >= 4 && (f.size() == 4 || f[4].empty())) {  // unconditional only
      lower[test::parse_scalars(f[0]).at(0)] = test::parse_scalars(f[1]);
    }
  }
  ASSERT_GT(lower.size(), 1400u);
  EXPECT_EQ(mismatches([](std::string_view s) { return to_lower(s); }, lower),
            std::vector<std::string>{});
}

// Final_Sigma: a capital sigma becomes ς only at the end of a word, that is
// after a cased letter and not before one, case-ignorable characters
// (apostrophes, accents) being looked through.
TEST(Case, FinalSigmaFollowsTheWordContext) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},    // ΣΑΣ -> σας
      {"\xCE\xA3", "\xCF\x83"},                                    // Σ alone -> σ
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},  // ΑΣ Β -> ας β
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                  // ΑΣ. -> ας.
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // ΑΣ'Α -> ασ'α
      {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},                  // Α'Σ -> α'ς
      {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},    // accent after the sigma
      {"1\xCE\xA3", "1\xCF\x83"},                                  // a digit is not cased
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(Case, FoldingAndLowerCaseDifferWhereTheStandardSaysSo) {
  struct Case {
    std::string_view input, folded, lowered;
  };
  const Case cases[] = {
      {"Stra\xC3\x9F"
       "e",
       "strasse",
       "stra\xC3\x9F"
       "e"},  // Straße
      {"STRASSE", "strasse", "strasse"},
      {"\xC4\xB0", "i\xCC\x87", "i\xCC\x87"},  // İ
      {"\xC7\x85", "\xC7\x86", "\xC7\x86"},    // ǅ -> ǆ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83", "\xCF\x83\xCE\xB1\xCF\x82"},
      {"\xE1\xBE\x88", "\xE1\xBC\x80\xCE\xB9", "\xE1\xBE\x80"},  // ᾈ
      {"MiXeD 123", "mixed 123", "mixed 123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(case_fold(c.input), c.folded) << c.input;
    EXPECT_EQ(to_lower(c.input), c.lowered) << c.input;
  }
}

}  // namespace
}  // namespace qor_text
