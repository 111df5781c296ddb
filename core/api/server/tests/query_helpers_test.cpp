// The query reader and the shared request helpers: decoding, paging, entity
// tags and hash lists, with Python's own query parser and FNV-1a vectors
// as outside answers.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "qor/api/query/query.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::server {
namespace {

using nlohmann::json;

// Sixty-four lower-case hex digits, the form `hashes_of` accepts; the tests below shorten,
// lengthen or spoil it by one character.
const std::string kHash(64, 'a');

TEST(Query, DecodesAndSplitsAsTheTableSays) {
  struct Case {
    std::string raw;
    std::string name;
    std::optional<std::string> get;
    std::vector<std::string> all;
  };
  // A broken escape stays as text and reading goes on after it: in "x=%%41" the first "%" has no
  // two hex digits behind it and is kept, then "%41" becomes "A", giving "%A". A byte that is not
  // UTF-8 becomes U+FFFD (EF BF BD). A piece splits at its first "=", so "a=b=c" holds "b=c".
  // Names are compared after decoding, so "person%5B%5D" is found only as "person[]".
  for (const auto& c : std::vector<Case>{
           {"a=1&a=2", "a", "1", {"1", "2"}},
           {"a+b=c%20d", "a b", "c d", {"c d"}},
           {"x=%2B", "x", "+", {"+"}},
           {"x=%41%4", "x", "A%4", {"A%4"}},
           {"x=%zz%", "x", "%zz%", {"%zz%"}},
           {"x=%%41", "x", "%A", {"%A"}},
           {"x=%FF", "x", "\xEF\xBF\xBD", {"\xEF\xBF\xBD"}},
           {"person%5B%5D=p", "person", std::nullopt, {}},
           {"person%5B%5D=p", "person[]", "p", {"p"}},
           {"", "a", std::nullopt, {}},
           {"&&a&&=&", "a", "", {""}},
           {"a=&a", "a", "", {"", ""}},
           {"A=1", "a", std::nullopt, {}},
           {"a=b=c", "a", "b=c", {"b=c"}},
       }) {
    EXPECT_EQ(query::get(c.raw, c.name), c.get) << c.raw;
    EXPECT_EQ(query::get_all(c.raw, c.name), c.all) << c.raw;
  }
  // Empty pieces between "&" vanish, but "=x" has an "=" and is kept as a pair with an empty name.
  EXPECT_EQ(query::pairs("&=x&"), (std::vector<query::Pair>{{"", "x"}}));
}

// Unlike a query value, a segment keeps "+" as it is, and a broken escape refuses the whole text.
// The decoded bytes must be UTF-8: "%c3%28" fails because C3 needs a continuation byte and 28 is
// none. An empty segment reads as empty text, which differs from a refusal.
TEST(Query, PathSegmentsAreReadStrictly) {
  struct Case {
    std::string raw;
    std::optional<std::string> read;
  };
  for (const auto& c : std::vector<Case>{
           {"d1", "d1"},
           {"dev%201", "dev 1"},
           {"a+b", "a+b"},
           {"%2B%2f%25", "+/%"},
           {"Lu%C3%ADsa", "Lu\xC3\xADsa"},
           {"Lu\xC3\xADsa", "Lu\xC3\xADsa"},
           {"", ""},
           {"d%", std::nullopt},
           {"d%4", std::nullopt},
           {"d%zz", std::nullopt},
           {"%%41", std::nullopt},
           {"%ff%fe", std::nullopt},
           {"%c3%28", std::nullopt},
           {"\xff", std::nullopt},
       }) {
    EXPECT_EQ(query::segment(c.raw), c.read) << c.raw;
  }
}

TEST(Query, AgreesWithPythonOnRandomTexts) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  qor_testkit::TempDir dir("qor-query");
  // The fixed seed gives the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(85);
  // Hex digits beside "x", "y", "z" and "%" yield both whole and broken escapes. There is no line
  // break in the set, because the input file holds one text per line.
  const std::string alphabet = "abcxyz%+=&0123456789ABCDEF";
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    const int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) t.push_back(alphabet[rng() % alphabet.size()]);
    texts.push_back(t);
  }
  {
    // The inner block closes the stream, so the texts are on disk before Python opens the file.
    std::ofstream out(dir.path() / "in.txt");
    for (const auto& t : texts) out << t << '\n';
  }
  // The temporary stream is closed at the end of this statement, before the script is run. In the
  // script, `[:-1]` drops only the piece after the last line break, so empty texts still count,
  // and `keep_blank_values` keeps pairs such as "a=".
  std::ofstream(dir.path() / "parse.py") << R"(import json, sys
from urllib.parse import parse_qsl
out = []
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    out.append(parse_qsl(line, keep_blank_values=True, errors='replace'))
print(json.dumps(out))
)";
  auto r = qor_testkit::run_command("/usr/bin/python3 '" + (dir.path() / "parse.py").string() +
                                    "' '" + (dir.path() / "in.txt").string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto want = json::parse(r.out);
  // Checked before the loop, which pairs answers with texts by position.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<query::Pair> py;
    for (const auto& p : want[i]) py.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    EXPECT_EQ(query::pairs(texts[i]), py) << texts[i];
  }
}

TEST(PageOf, LimitBeforeCursorAndStrictNumbers) {
  struct Case {
    std::string raw;
    std::optional<Page> page;
    std::string refused_field;
  };
  // "%2B7" decodes to "+7", which is read as 7, while a bare "+7" decodes to " 7" and is refused.
  // 18446744073709551616 is 2^64, one more than 64 bits can hold. In the last row both fields are
  // bad and `limit` is the one reported.
  for (const auto& c : std::vector<Case>{
           {"", Page{0, 100}, ""},
           {"limit=500", Page{0, 500}, ""},
           {"limit=%2B7", Page{0, 7}, ""},
           {"limit=501", std::nullopt, "limit"},
           {"limit=0", std::nullopt, "limit"},
           {"limit=", std::nullopt, "limit"},
           {"limit=ab", std::nullopt, "limit"},
           {"limit=+7", std::nullopt, "limit"},  // a literal "+" is a space
           {"limit=99999999999999999999", std::nullopt, "limit"},
           {"cursor=-1", std::nullopt, "cursor"},
           {"cursor=12345678901", Page{12345678901, 100}, ""},
           {"cursor=18446744073709551616", std::nullopt, "cursor"},
           {"cursor=x&limit=0", std::nullopt, "limit"},
       }) {
    auto r = page_of(c.raw);
    if (c.page) {
      ASSERT_TRUE(r) << c.raw;
      EXPECT_EQ(*r, *c.page) << c.raw;
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().status(), 422);
      EXPECT_EQ(r.error().message(), c.refused_field) << c.raw;
      // The problem word follows from the field and not from the kind of mistake: "limit=ab" is
      // also `out_of_range`, and a cursor that is too large is also `not_allowed_characters`.
      const auto problem = c.refused_field == "limit" ? "out_of_range" : "not_allowed_characters";
      EXPECT_EQ(r.error().details().value()["fields"][0]["problem"], problem);
    }
  }
}

TEST(Etag, FnvVectorsAndMatching) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(etag_of(""), "\"cbf29ce484222325\"");

  // The keys are given out of order on purpose: the JSON library sorts them, so the same content
  // built in another order has the same body and the same tag.
  const json value = {{"b", 1}, {"a", {1, 2}}};
  const auto first = answer_with_etag(value, {});
  const auto tag = std::string(first.headers.get("ETag").value());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"a":[1,2],"b":1})");
  EXPECT_EQ(tag, etag_of(first.body));
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(answer_with_etag(json{{"a", {1, 2}}, {"b", 1}}, {}).headers.get("ETag"), tag);

  std::string upper = tag;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::vector<std::string> values;
    bool current;
  };
  // A "W/" prefix does not hinder a match, and tags may share one field or come in several. Letter
  // case counts, so the upper-case tag misses. A value with a control character matches nothing,
  // yet a good value in another field still does.
  for (const auto& c : std::vector<Case>{
           {{tag}, true},
           {{"W/" + tag}, true},
           {{"*"}, true},
           {{"\"x\", " + tag + " , \"y\""}, true},
           {{"\"x\"", tag}, true},
           {{upper}, false},
           {{tag + "\x01"}, false},
           {{"\"x\"\x7f", tag}, true},
           {{"W/"}, false},
           {{}, false},
       }) {
    http::Headers h;
    for (const auto& v : c.values) h.add("if-none-match", v);
    auto r = answer_with_etag(value, h);
    if (c.current) {
      EXPECT_EQ(r.status, 304);
      EXPECT_TRUE(r.body.empty());
      // A 304 keeps the tag but carries neither a body nor its type.
      EXPECT_FALSE(r.headers.get("Content-Type").has_value());
      EXPECT_EQ(r.headers.get("ETag"), tag);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, first.body);
    }
  }
}

TEST(HashesOf, CountsEveryElementAndSkipsNonStrings) {
  // A missing key, a value that is no list and a body that is no object all give an empty list,
  // not an error.
  EXPECT_TRUE(hashes_of(json::object()).value().empty());
  EXPECT_TRUE(hashes_of(json{{"hashes", "x"}}).value().empty());
  EXPECT_TRUE(hashes_of(json::array()).value().empty());
  auto one = hashes_of(json{{"hashes", {1, kHash, nullptr}}});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().text(), kHash);
  // Too short, too long, and the right length with a letter that is no hex digit. The good hash in
  // front does not save the list.
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto r = hashes_of(json{{"hashes", {kHash, bad}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad hash");
  }
  json many = json::array();
  // Only odd positions hold a hash, so half of the elements come back: of 6, those at 1, 3 and 5.
  // The list is exactly at the cap, and repeated hashes are not merged.
  for (std::size_t i = 0; i < kMaxBodyHashes; ++i) many.push_back(i % 2 ? json(kHash) : json(1));
  EXPECT_EQ(hashes_of(json{{"hashes", many}}).value().size(), kMaxBodyHashes / 2);
  // Over the cap: refused even though the extra element is no hash at all.
  many.push_back("not a hash");
  auto over = hashes_of(json{{"hashes", many}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many hashes in one call");
}

TEST(ParsePersonIds, FirstBadTextRefuses) {
  qor_record::ids::PersonId p;
  p.bytes.fill(7);
  // The same id twice gives two results, so duplicates are kept.
  const std::vector<std::string> good{p.text(), p.text()};
  EXPECT_EQ(parse_person_ids(good).value().size(), 2u);
  const std::vector<std::string> bad{p.text(), "p" + std::string(26, 'A')};
  auto r = parse_person_ids(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 400);
  EXPECT_EQ(r.error().message(), "bad person id");
}

}  // namespace
}  // namespace qor_api::server
