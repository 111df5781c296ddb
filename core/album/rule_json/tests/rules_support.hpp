#pragma once
// Family states written slot by slot, people, and the independent checker.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qor/album/rule_json/rules.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_album::rule_json::test {

inline PersonId person(std::uint8_t n) {
  PersonId p;
  p.bytes.fill(n);
  return p;
}

// A slot as the fold writes it: entry `n` at wall time `n`, its hash made
// of `n`.
inline void put(qor_record::state::State& s, std::string key, qor_cbor::Value value,
                std::uint8_t n) {
  qor_record::entry::OrderKey at;
  at.wall = 1'700'000'000'000 + n;
  at.counter = n;
  at.tie.fill(0xAA);
  qor_record::ids::Hash32 entry;
  entry.bytes.fill(n);
  s.set(std::move(key), std::move(value), at, entry);
}

// Each pair of a rule entry's settings map as its own slot.
inline void put_map(qor_record::state::State& s, std::string_view id, const qor_cbor::Map& map,
                    std::uint8_t n) {
  for (const auto& [key, value] : map) put(s, setting_prefix(id) + *key.as_text(), value, n);
}

// A 422 refusal naming the field with its problem word.
template <typename T>
void expect_refused(const std::expected<T, ApiError>& got, const nlohmann::json& body,
                    const std::string& field, const std::string& problem) {
  ASSERT_FALSE(got) << body.dump();
  EXPECT_EQ(got.error().status(), 422);
  EXPECT_EQ(got.error().code(), "validation_failed");
  EXPECT_EQ(got.error().message(), field) << body.dump();
  EXPECT_EQ(*got.error().details(),
            (nlohmann::json{{"fields", {{{"field", field}, {"problem", problem}}}}}))
      << body.dump();
}

// tests/rules_check.py's answers, one line per input line.
inline std::string python(const std::string& mode, const std::string& lines) {
  qor_testkit::TempDir dir;
  const auto input = dir.path() / "in";
  qor_testkit::write_file(input, lines);
  const auto r =
      qor_testkit::run_command("/usr/bin/python3 '" + qor_testing::path("QOR_RULES_CHECK") + "' " +
                               mode + " < '" + input.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace qor_album::rule_json::test
