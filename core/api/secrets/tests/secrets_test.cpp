/*
 * Checks the encoder against known vectors and against the basenc program, then single tokens and
 * pairs of them for shape, exact matching and the passing on of errors. The basenc comparison goes
 * through a temporary file and a shell, so it needs basenc and tr to be installed.
 */
#include "qor/api/secrets/secrets.hpp"

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/api/secrets/base64url.hpp"
#include "qor/testkit/bytes.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::secrets {
namespace {

bool url_safe(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {"fooba", "Zm9vYmE"},
                                         {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64url(qor_testkit::as_bytes(c.in)), c.out) << c.in;
  }
  // The two characters where the URL-safe alphabet differs from base64.
  std::array<std::uint8_t, 3> high{0xfb, 0xff, 0xbf};
  // In groups of six bits these bytes are 62, 63, 62, 63.
  EXPECT_EQ(base64url(high), "-_-_");
}

// Gives the command's standard output without trailing line ends, or an empty string when popen
// fails. The exit status is dropped, so a failing command shows only through its output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Base64Url, AgreesWithBasencOnRandomBytes) {
  qor_testkit::TempDir dir("qor-b64");
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  // The lengths cover each tail: 3 and 33 leave none, 1 and 31 leave one byte, 2, 32 and 200 leave
  // two.
  for (std::size_t len : {1u, 2u, 3u, 31u, 32u, 33u, 200u}) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto path = dir.path() / "in.bin";
    qor_testkit::write_file(path, bytes);
    // Without -w0 basenc would break long output into lines, as for 200 bytes; tr takes off the
    // padding, which base64url does not write.
    auto want = run("basenc --base64url -w0 < '" + path.string() + "' | tr -d =");
    EXPECT_EQ(base64url(qor_testkit::as_bytes(bytes)), want) << len;
  }
}

TEST(Secret, IsFortyThreeUrlSafeCharactersNewEachTime) {
  auto a = Secret::generate();
  auto b = Secret::generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->expose().size(), Secret::kTextLength);
  EXPECT_EQ(b->expose().size(), Secret::kTextLength);
  EXPECT_TRUE(url_safe(a->expose()));
  EXPECT_TRUE(url_safe(b->expose()));
  EXPECT_NE(a->expose(), b->expose());
}

TEST(Secret, MatchesOnlyTheExactToken) {
  auto s = Secret::generate();
  ASSERT_TRUE(s);
  // A copy, because expose returns a view into the secret's own text.
  std::string token(s->expose());
  EXPECT_TRUE(s->matches(token));
  EXPECT_FALSE(s->matches(token + "A"));
  EXPECT_FALSE(s->matches(token.substr(0, token.size() - 1)));
  EXPECT_FALSE(s->matches(""));
  std::string last_changed = token;
  // Picks B when the token already ends in A, so the text surely changes while its length stays
  // the same and only the last character can decide.
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s->matches(last_changed));
}

TEST(Secrets, AFailingSourceGivesItsErrorNumber) {
  int calls = 0;
  // The first draw, for the API token, succeeds; the second, for the media token, fails with 38.
  RandomSource second_fails = [&](std::span<std::uint8_t> out) -> std::expected<void, RandomError> {
    if (++calls == 2) return std::unexpected(RandomError{38});
    for (auto& b : out) b = 1;
    return {};
  };
  auto r = Secrets::generate(second_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value, 38);
  // A failed draw is not tried again.
  EXPECT_EQ(calls, 2);

  auto ok = Secrets::generate();
  ASSERT_TRUE(ok);
  EXPECT_NE((*ok)->api.expose(), (*ok)->media.expose());
}

}  // namespace
}  // namespace qor_api::secrets
