/*
 * Tests the rules that define a rule set, change its settings and record a checkpoint. Bodies go
 * through RuleBench::apply on a fresh family for each table row, and the expected text shows which
 * check refused first. Tests of stored values chain entries on one bench, since changing settings
 * needs a definition that an earlier entry wrote. Settings limits are shared by both setting
 * rules, so the same size helper and refusal texts turn up in both tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/record/family/rules/rule_sets.hpp"
#include "qor/record/formats/body.hpp"
#include "rule_bench.hpp"

namespace qor_record::rules::testing {
namespace rule_set_rules_test {
namespace {

using other::check_settings;
using other::Checkpoint;
using other::rule_key;
using other::RuleSet;
using other::RuleSettings;
using other::setting_value_ok;

const DeviceId kHome = device(0x10);
const DeviceId kMirrorDevice = device(0x11);
const DeviceId kPhoneDevice = device(0x13);
const DeviceId kOutsider = device(0x16);

// kOutsider is not entered here, so the state holds nothing about it and its entries are refused
// as not allowed. The other three cover a Photo home, a Mirror and a phone.
RuleBench family() {
  RuleBench b;
  b.member(kHome, kPhotoHome);
  b.member(kMirrorDevice, kMirror);
  b.member(kPhoneDevice, kPhone, person(0xA1));
  return b;
}

// A valid body unless an argument makes it faulty, with version 2 and state 1 filled in. The body
// struct takes the rule ID before the kind, while the kind comes last here so that most cases can
// leave it out.
Map rule_set(std::string rule, Map settings, std::string kind = "people") {
  return body::RuleSet{std::move(rule), std::move(kind), 2, std::move(settings), 1}.body();
}

// A settings map whose encoding is exactly `size` bytes: one text setting
// "t" whose value's length is chosen to land on the size.
Map settings_of_size(std::size_t size) {
  // The encoding is longer than the text, so the search starts at `size` and walks down. In
  // shortest-form CBOR, 16,384 bytes are 1 for the map, 2 for "t", 3 for the text's head and
  // 16,378 letters, found on the seventh try.
  for (std::size_t n = size; n > 0; --n) {
    Map m = Map{}.with("t", std::string(n, 'x'));
    const std::size_t got = Value(m).encode().size();
    if (got == size) return m;
    // Once the encoding is too short, smaller lengths cannot help. Some sizes are out of reach
    // because the text's head grows at 24 letters: 23 letters give 27 bytes and 24 give 29, so 28
    // is skipped.
    if (got < size) break;
  }
  // Marks the running test as failed but still returns, so the caller goes on with an empty map.
  ADD_FAILURE() << "no settings map of " << size << " bytes";
  return {};
}

struct Case {
  std::string_view what;
  DeviceId author;
  Map body;
  std::string expected;
};

// A rule ID may have 64 bytes, here 30 + 12 + 22, and it is checked before the kind is looked for.
// The backquote and the slash sit right before "a" and "0" in ASCII, so they catch a range that
// starts one character early. In settings, the name is judged before its value: with both at
// fault, the refusal speaks of the name.
TEST(RuleSetRule, RefusalsInCheckOrder) {
  const Map ok = Map{}.with("min", 3);
  const std::string bad_id = "rule ID: 1 to 64 bytes of a-z, 0-9 and -";
  const std::vector<Case> cases = {
      {"from a phone", kPhoneDevice, rule_set("faces-1", ok), "applied"},
      {"from a removed device", kOutsider, rule_set("faces-1", ok), "not allowed"},
      {"no rule ID", kHome, Map{}, "body key 0 (rule) missing"},
      {"a rule ID of 65 bytes", kHome, rule_set(letters(65), ok), bad_id},
      {"a rule ID of 64 bytes", kHome, rule_set(letters(30) + "-0123456789-" + letters(22), ok),
       "applied"},
      {"an empty rule ID", kHome, rule_set("", ok), bad_id},
      {"a capital", kHome, rule_set("Faces", ok), bad_id},
      {"an underscore", kHome, rule_set("faces_1", ok), bad_id},
      {"a backquote", kHome, rule_set("faces`", ok), bad_id},
      {"a slash", kHome, rule_set("faces/1", ok), bad_id},
      {"a bad rule ID before a missing kind", kHome, Map{}.with(0, "Bad"), bad_id},
      {"no kind", kHome, Map{}.with(0, "faces"), "body key 1 (kind) missing"},
      {"an empty kind", kHome, rule_set("faces", ok, ""), "kind: 1 to 64 bytes"},
      {"a kind of 65 bytes", kHome, rule_set("faces", ok, letters(65)), "kind: 1 to 64 bytes"},
      {"a kind of 64 bytes", kHome, rule_set("faces", ok, letters(64)), "applied"},
      {"no version", kHome, Map{}.with(0, "faces").with(1, "people"),
       "body key 2 (version) missing"},
      {"settings as an array", kHome,
       Map{}.with(0, "faces").with(1, "people").with(2, 1).with(3, Value(Array{})),
       "body key 3 (settings) has the wrong type"},
      {"no state", kHome, Map{}.with(0, "faces").with(1, "people").with(2, 1).with(3, Map{}),
       "body key 4 (state) missing"},
      {"settings of 16,384 bytes", kHome, rule_set("faces", settings_of_size(16'384)), "applied"},
      {"settings of 16,385 bytes", kHome, rule_set("faces", settings_of_size(16'385)),
       "settings larger than 16,384 bytes"},
      {"an integer setting name", kHome, rule_set("faces", Map{}.with(1, 2)),
       "a setting name that is not text"},
      {"an empty setting name", kHome, rule_set("faces", Map{}.with("", 2)),
       "a setting name that is not text"},
      {"a byte-string value", kHome, rule_set("faces", Map{}.with("a", Value(qor_cbor::Bytes{1}))),
       "a setting value of a kind not allowed"},
      {"an array holding bytes", kHome,
       rule_set("faces", Map{}.with("a", Value(Array{Value(1), Value(qor_cbor::Bytes{1})}))),
       "a setting value of a kind not allowed"},
      {"a map with a byte-string key", kHome,
       rule_set("faces", Map{}.with("a", Value(Map{}.with(Value(qor_cbor::Bytes{1}), 1)))),
       "a setting value of a kind not allowed"},
      {"names before values in map order", kHome,
       rule_set("faces",
                Map{}.with(1, Value(qor_cbor::Bytes{1})).with("a", Value(qor_cbor::Bytes{1}))),
       "a setting name that is not text"},
      {"an empty settings map", kHome, rule_set("faces", Map{}), "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b = family();
    EXPECT_EQ(show(b.apply(RuleSet{}, c.author, c.body, 16)), c.expected);
  }
}

TEST(RuleSetRule, SettingValuesAllowedToAnyDepth) {
  // An array holds a map, which holds an array and an empty map in turn. The inner map has the
  // integer key 1, which is fine at this depth, although the top level of the settings accepts
  // text names alone.
  const Value deep(Array{Value(
      Map{}.with(1, Value(Array{Value(-3), Value("x"), Value(true)})).with("k", Value(Map{})))});
  EXPECT_TRUE(setting_value_ok(deep));
  EXPECT_TRUE(setting_value_ok(Value(qor_cbor::Negative{5})));
  EXPECT_FALSE(setting_value_ok(Value(Map{}.with(-1, 1))));  // a negative key
  // A byte string is refused even when it is empty and two levels down, so the check has to
  // descend through arrays and maps.
  EXPECT_FALSE(setting_value_ok(Value(Array{Value(Map{}.with("k", Value(qor_cbor::Bytes{})))})));
  EXPECT_TRUE(check_settings(Map{}).has_value());
}

// A rule_set entry is a full replacement and not a merge: settings missing from the new body must
// disappear. The second definition comes from the Mirror, so the author need not be the one who
// wrote the first.
TEST(RuleSetRule, ReplacesTheWholeDefinition) {
  RuleBench b = family();
  ASSERT_EQ(
      show(b.apply(RuleSet{}, kHome, rule_set("faces", Map{}.with("a", 1).with("c", "x")), 16)),
      "applied");
  // Another rule whose ID begins alike keeps its settings.
  ASSERT_EQ(show(b.apply(RuleSet{}, kHome, rule_set("faces-2", Map{}.with("c", 5)), 16)),
            "applied");
  ASSERT_EQ(
      show(b.apply(
          RuleSet{}, kMirrorDevice,
          body::RuleSet{"faces", "places", 3, Map{}.with("a", 2).with("b", true), 4}.body(), 16)),
      "applied");
  // Kind and version share one key, and the state number has its own beside it.
  EXPECT_EQ(*b.value(rule_key("faces", "def")), Value(Array{Value("places"), Value(3)}));
  EXPECT_EQ(*b.value(rule_key("faces", "state")), Value(4));
  std::vector<std::string> keys;
  // The prefix ends in a slash after the full rule ID, so "rule/faces-2/..." does not match.
  // Setting "c" is gone because the second definition did not name it, while "c" of faces-2 is
  // still there.
  for (const auto& [key, slot] : b.state.with_prefix("rule/faces/setting/")) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rule/faces/setting/a", "rule/faces/setting/b"}));
  EXPECT_EQ(*b.value("rule/faces/setting/a"), Value(2));
  EXPECT_EQ(*b.value("rule/faces-2/setting/c"), Value(5));
}

// Unlike a rule set, this entry merges: named settings are written and the others stay. The
// settings sit in key 3, the same number as in a rule set's body. The tables start without a
// definition, so a row refused for its ID or its settings also shows that those checks come before
// the search for the definition.
TEST(RuleSettingsRule, RefusalsAndChangesOnlyNamedSettings) {
  const std::vector<Case> cases = {
      {"from a removed device", kOutsider, body::RuleSettings{"faces", Map{}.with("a", 1)}.body(),
       "not allowed"},
      {"no rule ID", kHome, Map{}.with(3, Map{}), "body key 0 (rule) missing"},
      {"a bad rule ID", kHome, body::RuleSettings{"Faces", Map{}}.body(),
       "rule ID: 1 to 64 bytes of a-z, 0-9 and -"},
      {"no settings", kHome, Map{}.with(0, "faces"), "body key 3 (settings) missing"},
      {"a bad setting before the missing definition", kHome,
       body::RuleSettings{"faces", Map{}.with(2, 1)}.body(), "a setting name that is not text"},
      {"settings of 16,385 bytes", kHome,
       body::RuleSettings{"faces", settings_of_size(16'385)}.body(),
       "settings larger than 16,384 bytes"},
      {"no rule set before", kHome, body::RuleSettings{"faces", Map{}.with("a", 1)}.body(),
       "no rule_set for this rule before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b = family();
    EXPECT_EQ(show(b.apply(RuleSettings{}, c.author, c.body, 17)), c.expected);
  }

  RuleBench b = family();
  ASSERT_EQ(
      show(b.apply(RuleSet{}, kHome, rule_set("faces", Map{}.with("a", 1).with("c", "x")), 16)),
      "applied");
  ASSERT_EQ(
      show(b.apply(RuleSettings{}, kPhoneDevice,
                   body::RuleSettings{"faces", Map{}.with("a", 9).with("d", false)}.body(), 17)),
      "applied");
  // "a" is overwritten, "c" was not named and keeps its text, and "d" is new. The phone may change
  // a rule that the Photo home defined.
  EXPECT_EQ(*b.value("rule/faces/setting/a"), Value(9));
  EXPECT_EQ(*b.value("rule/faces/setting/c"), Value("x"));
  EXPECT_EQ(*b.value("rule/faces/setting/d"), Value(false));
  const auto before = fold::testing::state_bytes(b.state);
  ASSERT_EQ(show(b.apply(RuleSettings{}, kHome, body::RuleSettings{"faces", Map{}}.body(), 17)),
            "applied");
  // An empty settings map is applied as a valid entry that writes nothing, so the encoded state
  // stays the same byte for byte.
  EXPECT_EQ(fold::testing::state_bytes(b.state), before);
}

// Of the two roles tried, the Photo home may write a checkpoint and the Mirror may not. The list
// in key 1 needs 1 to 1000 pairs of device ID and seq, with device IDs strictly ascending, so a
// repeated device is refused like a descending one. Items are judged one after another: in 2, 1,
// then a bare number, the wrong order at the second item is reported and the third is not reached.
TEST(CheckpointRule, RefusalsInCheckOrder) {
  const auto pair = [](std::uint8_t b, std::uint64_t seq) {
    return Value(Array{device(b).to_value(), Value(seq)});
  };
  const auto checkpoint = [](Value covers) {
    return Map{}.with(0, 1).with(1, std::move(covers)).with(2, hash(0x44).to_value()).with(3, 120);
  };
  const std::vector<Case> cases = {
      {"from the Photo home", kHome, checkpoint(Value(Array{pair(1, 3), pair(2, 9)})), "applied"},
      {"from a Mirror", kMirrorDevice, checkpoint(Value(Array{pair(1, 3)})), "not allowed"},
      {"no fold version", kHome, Map{}, "body key 0 (fold_version) missing"},
      {"empty covers", kHome, checkpoint(Value(Array{})),
       "body key 1 (covers): 0 items, allowed 1 to 1000"},
      {"covers not an array", kHome, checkpoint(Value(3)),
       "body key 1 (covers) has the wrong type"},
      {"an item of the device alone", kHome,
       checkpoint(Value(Array{Value(Array{device(1).to_value()})})),
       "covers: items must be [device ID, seq]"},
      {"an item that is no array", kHome, checkpoint(Value(Array{Value(4)})),
       "covers: items must be [device ID, seq]"},
      {"a device ID of 31 bytes", kHome,
       checkpoint(Value(Array{Value(Array{Value(qor_cbor::Bytes(31, 1)), Value(1)})})),
       "covers: items must be [device ID, seq]"},
      {"a negative seq", kHome,
       checkpoint(Value(Array{Value(Array{device(1).to_value(), Value(-1)})})),
       "covers: items must be [device ID, seq]"},
      {"an item of three", kHome,
       checkpoint(Value(Array{Value(Array{device(1).to_value(), Value(1), Value(2)})})),
       "covers: sorted by device ID, each once"},
      {"a device twice", kHome, checkpoint(Value(Array{pair(1, 3), pair(1, 4)})),
       "covers: sorted by device ID, each once"},
      {"descending devices", kHome, checkpoint(Value(Array{pair(2, 3), pair(1, 4)})),
       "covers: sorted by device ID, each once"},
      {"the first faulty item decides", kHome,
       checkpoint(Value(Array{pair(2, 3), pair(1, 4), Value(1)})),
       "covers: sorted by device ID, each once"},
      {"no state hash", kHome, Map{}.with(0, 1).with(1, Value(Array{pair(1, 3)})),
       "body key 2 (state_hash) missing"},
      {"no entries count", kHome,
       Map{}.with(0, 1).with(1, Value(Array{pair(1, 3)})).with(2, hash(1).to_value()),
       "body key 3 (entries) missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b = family();
    // RuleBench::apply compares the state for refused entries alone, so this copy is needed to
    // cover the applied row too.
    const auto before = fold::testing::state_bytes(b.state);
    EXPECT_EQ(show(b.apply(Checkpoint{}, c.author, c.body, 100)), c.expected);
    // Applied or not, a checkpoint changes nothing.
    EXPECT_EQ(fold::testing::state_bytes(b.state), before);
  }
}

}  // namespace
}  // namespace rule_set_rules_test
}  // namespace qor_record::rules::testing
