/*
 * Checks how fill_from gathers random bytes through a reader it is given, and that the real system
 * source works. ScriptedSource plays the system: it hands out scripted answers and records each
 * requested size, so tests can see splitting, retries and clearing after failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "qor/crypto/random.hpp"

namespace rnd = qor_crypto::random;

namespace {

// A source that answers requests from a script and records their sizes.
struct ScriptedSource {
  std::vector<std::int64_t> answers{};  // 0 = fill everything asked
  std::vector<std::size_t> requests{};
  std::size_t next = 0;
  // The function keeps a pointer to this source, so the source must outlive it. A positive answer
  // must not exceed the requested length, or the loop would write past the buffer.
  rnd::EntropyRead reader() {
    return [this](std::uint8_t* buffer, std::size_t length) -> std::int64_t {
      requests.push_back(length);
      std::int64_t answer =
          next < answers.size() ? answers[next++] : static_cast<std::int64_t>(length);
      if (answer == 0) answer = static_cast<std::int64_t>(length);
      // Zero already means "fill everything" in the script, so -9999 stands for a read that
      // returns no bytes.
      if (answer == -9999) return 0;
      for (std::int64_t i = 0; i < answer; ++i) buffer[i] = 0xAB;
      return answer;
    };
  }
};

}  // namespace

TEST(Random, SixtyFourBytesTakeOneRequestLargerOnesAreSplit) {
  ScriptedSource s;
  std::array<std::uint8_t, 64> small{};
  ASSERT_TRUE(rnd::fill_from(small, s.reader()));
  EXPECT_EQ(s.requests, (std::vector<std::size_t>{64}));

  ScriptedSource big;
  std::vector<std::uint8_t> out(600);
  ASSERT_TRUE(rnd::fill_from(out, big.reader()));
  EXPECT_EQ(big.requests, (std::vector<std::size_t>{256, 256, 88}));
}

TEST(Random, ShortAndInterruptedRequestsAreContinued) {
  ScriptedSource s{.answers = {10, -EINTR, 0}};
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(rnd::fill_from(out, s.reader()));
  // Ten of 32 bytes arrive, leaving 22. The interrupted request delivers nothing, so the same 22
  // are asked for again.
  EXPECT_EQ(s.requests, (std::vector<std::size_t>{32, 22, 22}));
  for (auto b : out) EXPECT_EQ(b, 0xAB);
}

TEST(Random, FailuresAreErrorsAndLeaveZeros) {
  struct Case {
    std::int64_t answer;
    std::optional<std::int32_t> number;
    std::string message;
  };
  const Case cases[] = {
      {-EIO, EIO, "the operating system gave no random numbers (error 5)"},
      {-ENOSYS, ENOSYS, "the operating system gave no random numbers (error 38)"},
      {-9999, std::nullopt, "the operating system gave no random numbers"},
  };
  for (const auto& c : cases) {
    // Ten bytes are delivered before the failure, so there is something to clear.
    ScriptedSource s{.answers = {10, c.answer}};
    std::array<std::uint8_t, 32> out{};
    auto r = rnd::fill_from(out, s.reader());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().error_number(), c.number);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), "random_unavailable");
    for (auto b : out) EXPECT_EQ(b, 0) << "partial random bytes left behind";
  }
}

TEST(Random, OperatingSystemSourceGivesDifferentBytes) {
  auto a = rnd::random_bytes<32>();
  auto b = rnd::random_bytes<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}
