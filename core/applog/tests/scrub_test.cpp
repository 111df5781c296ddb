/*
 * Checks what the scrubber replaces in a log line and what it must leave readable. Fixed examples
 * come first, for paths, file names, pairing links and word phrases, followed by the small name
 * tests. A random run then checks rules that hold for any input, using looks_like_file_name itself
 * to search the output, so that function's own cases have to be right for the run to mean
 * anything.
 */
#include <gtest/gtest.h>

#include "qor/applog/scrub.hpp"

using qor_applog::scrub_line;

TEST(Scrub, Examples) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The cases come in near pairs that mark the limits. `album=` and `title=` take a whole name
  // with spaces, `size=` does not. A lone `.JPG` name goes, a lone `.txt` name stays. After a
  // colon a name with spaces is taken from a capital letter on; `the lake.heic` starts small, so
  // only its last word is replaced.
  const Case cases[] = {
      // Paths, quoted or not.
      {"open \"/Users/someone/Pictures/trip.jpg\" failed", "open \"<path>\" failed"},
      {"folder=/home/anna/Photos/x: done", "folder=<path>: done"},
      {"at C:\\Users\\anna\\a.jpg", "at <path>"},
      {"share \\\\server\\photos", "share <path>"},
      {"ratio 1/2 stays", "ratio 1/2 stays"},
      // Quoted names and file-ish keys.
      {"name=\"Grandpa at the beach.jpg\"", "name=\"<file>\""},
      {"album=Summer days.mov", "album=<file>"},
      {"title=Our trip.notes, next", "title=<file>, next"},
      {"size=Big files.doc", "size=Big files.doc"},
      // Single names.
      {"copied IMG_0001.JPG", "copied <file>"},
      {"copied notes.txt", "copied notes.txt"},
      {"moved (a.heic) and [b.png]", "moved (<file>) and [<file>]"},
      // Names with spaces after a delimiter.
      {"copied: Grandpa and Tom at the lake.heic done", "copied: <file> done"},
      {"copied: the lake.heic", "copied: the <file>"},
      {"got (Lake house day.jpg)", "got (<file>)"},
      {"from Smith, Anna 2019.jpg", "from <file>"},
      // Control characters become spaces; the line stays one line.
      {"a\tb\nc\rd", "a b c d"},
      // Placeholders are not scrubbed twice.
      {"x <file> <path>", "x <file> <path>"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_line(c.in), c.out) << c.in;
}

TEST(Scrub, KeepsTheFinalLineFeedAndEmptyLines) {
  EXPECT_EQ(scrub_line("copied IMG_1.jpg\n"), "copied <file>\n");
  EXPECT_EQ(scrub_line(""), "");
}

TEST(Scrub, Secrets) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"link qor://pair?v=1&f=fabc&c=dxyz&a=10.0.0.2:47801&s=secretsecret&x=1 shown",
       "link <link> shown"},
      {"text=\"QOR://PAIR?v=1&s=abc\"", "text=\"<link>\""},
      {"words=abandon ability able about above absent absorb abstract absurd abuse access accident",
       "words=<words>"},
      {"typed \"legal winner thank year wave sausage worth useful legal winner thank yellow\" "
       "wrongly",
       "typed \"<words>\" wrongly"},
      // As the line writer escapes a phrase typed on several lines.
      {"got="
       "legal\\nwinner\\nthank\\nyear\\nwave\\nsausage\\nworth\\nuseful\\nlegal\\nwinner\\nthank\\n"
       "yellow done",
       "got=<words> done"},
      {"got 1. legal 2. winner 3. thank 4. year 5. wave 6. sausage 7. worth 8. useful 9. legal 10) "
       "winner "
       "11) thank 12) yellow",
       "got 1. <words>"},
      {"typed lega winn than year wave saus wort usef lega winn than yell", "typed <words>"},
      {"body={\"error\":\"unknown_word\",\"words\":\"legal winner thank year wave sausage worth "
       "useful "
       "legal winner thank yellow\"}",
       "body={\"error\":\"unknown_word\",\"words\":\"<words>\"}"},
      {"{\"m\":\"legal\\u000awinner\\u000athank\\u000ayear\\u000awave\\u000asausage\"}",
       "{\"m\":\"<words>\"}"},
      // Short runs of ordinary words stay, and so does a line of them.
      {"open the record file again", "open the record file again"},
      {"Please check that the photo home is switched on and then try again in a minute or two.",
       "Please check that the photo home is switched on and then try again in a minute or two."},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_line(c.in), c.out) << c.in;
}

TEST(Scrub, Tests) {
  using namespace qor_applog;
  // This test wants a known ending, in either case, and something before the dot. The wider
  // ends_like_file_name also takes `.txt`, but neither the `2` of a version number nor an ending
  // of six letters.
  EXPECT_TRUE(looks_like_file_name("a.JPG"));
  EXPECT_TRUE(looks_like_file_name("x.qor-part"));
  EXPECT_FALSE(looks_like_file_name(".jpg"));
  EXPECT_FALSE(looks_like_file_name("a.txt"));
  EXPECT_TRUE(ends_like_file_name("a.txt"));
  EXPECT_FALSE(ends_like_file_name("v1.2"));
  EXPECT_FALSE(ends_like_file_name("a.abcdef"));
  EXPECT_TRUE(starts_like_a_name("Anna"));
  // The first character is read as UTF-8, not as a byte, so capitals and digits outside ASCII
  // count too.
  EXPECT_TRUE(starts_like_a_name("\xC3\x89mile"));  // É
  EXPECT_TRUE(starts_like_a_name("\xD9\xA3x"));     // Arabic-Indic three
  EXPECT_FALSE(starts_like_a_name("anna"));
  EXPECT_FALSE(starts_like_a_name(""));
}

// Lines made of the characters the passes react to, in random order: the
// scrubber must not fail on any of them, and what comes out holds no control
// character, no token that looks like a file name and no pairing link.
TEST(Scrub, RandomLinesKeepTheGuarantees) {
  const std::string_view pieces[] = {
      " ",        "\"",       "'",    "(",     ")",      "[",           "]",
      ",",        ", ",       ":",    ": ",    ";",      "<",           ">",
      "=",        "/",        "\\\\", "C:\\",  "\t",     "\n",          "a",
      "Anna",     "the",      "and",  "trip",  ".jpg",   ".JPEG",       ".txt",
      "IMG_1",    "x.heic",   "'s",   "name=", "album=", "qor://pair?", "v=1&s=x",
      "abandon ", "\xC3\x89", "\xff", "~",     "_",      "3",           ".",
  };
  // A fixed starting value gives the same 3000 lines on every run, so a failure can be repeated.
  // It must not be zero, as the shifts and xors would then yield zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int n = 0; n < 3000; ++n) {
    std::string line;
    // From 0 to 39 pieces, so empty lines are tried as well.
    const auto len = next() % 40;
    for (std::uint64_t i = 0; i < len; ++i) line += pieces[next() % std::size(pieces)];
    std::string out = qor_applog::scrub_line(line);
    // The final line feed has to survive; it is taken off here because the check for control
    // characters below would reject it.
    if (line.ends_with('\n')) {
      ASSERT_TRUE(out.ends_with('\n'));
      out.pop_back();
    }
    // Unsigned, as the bytes of `\xC3\x89` or `\xff` would be negative in a signed char and fail
    // the comparison.
    for (unsigned char c : out) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << line;
    std::string lower = out;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(lower.find("qor://pair?"), std::string::npos) << line;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= out.size(); ++k) {
      if (k < out.size() &&
          std::string_view(" \"'(),:;<=>[]").find(out[k]) == std::string_view::npos)
        continue;
      ASSERT_FALSE(qor_applog::looks_like_file_name(std::string_view(out).substr(start, k - start)))
          << line << " -> " << out;
      start = k + 1;
    }
  }
}
