/*
 * Folds the two entries that write a rule's settings. RuleSet replaces the whole definition, so
 * settings it does not name are removed; RuleSettings changes the named ones and needs a
 * definition stored before. Both run check_settings ahead of their first write, and write_settings
 * depends on that.
 */
#include <string>
#include <vector>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/rule_sets.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

namespace {

constexpr std::size_t kMaxKindBytes = 64;
constexpr std::string_view kBadRuleId = "rule ID: 1 to 64 bytes of a-z, 0-9 and -";

// Every setting of the map under the rule's setting keys, in map order.
void write_settings(fold::ApplyCx& cx, std::string_view rule, const qor_cbor::Map& settings) {
  const std::string prefix = rule_key(rule, "setting/");
  // The name is dereferenced without a null test, so the map must have passed check_settings,
  // which refuses names that are not text. Setting "min" of rule "trip" goes to
  // rule/trip/setting/min.
  for (const auto& [name, value] : settings) cx.set(prefix + *name.as_text(), value);
}

}  // namespace

fold::Outcome RuleSet::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto rule = body.text(0, "rule");
  if (!rule) return invalid(rule);
  if (!rule_id_ok(*rule)) return invalid(kBadRuleId);
  const auto kind = body.text(1, "kind");
  if (!kind) return invalid(kind);
  if (kind->empty() || kind->size() > kMaxKindBytes) return invalid("kind: 1 to 64 bytes");
  const auto version = body.uint(2, "version");
  if (!version) return invalid(version);
  const auto settings = body.map(3, "settings");
  if (!settings) return invalid(settings);
  const auto rule_state = body.uint(4, "state");
  if (!rule_state) return invalid(rule_state);
  if (auto ok = check_settings(**settings); !ok) return invalid(ok);

  // This key is also the one RuleSettings looks for to tell whether the rule has been defined.
  cx.set(rule_key(*rule, "def"),
         qor_cbor::Value(qor_cbor::Array{qor_cbor::Value(*kind), qor_cbor::Value(*version)}));
  cx.set(rule_key(*rule, "state"), *rule_state);

  // The entry carries the whole definition: settings it does not name go.
  const std::string prefix = rule_key(*rule, "setting/");
  // Keys are gathered first and unset afterwards, so the state does not change while with_prefix
  // is being walked.
  std::vector<std::string> stale;
  for (const auto& [key, slot] : cx.state().with_prefix(prefix)) {
    // Cutting the prefix off rule/trip/setting/min leaves "min", which is then looked up in the
    // new map.
    const std::string_view name = std::string_view(key).substr(prefix.size());
    if ((*settings)->get(qor_cbor::Value(name)) == nullptr) stale.push_back(key);
  }
  for (const std::string& key : stale) cx.unset(key);
  write_settings(cx, *rule, **settings);
  return {};
}

fold::Outcome RuleSettings::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto rule = body.text(0, "rule");
  if (!rule) return invalid(rule);
  if (!rule_id_ok(*rule)) return invalid(kBadRuleId);
  // Settings sit under body key 3 as in RuleSet; keys 1, 2 and 4 are not read here.
  const auto settings = body.map(3, "settings");
  if (!settings) return invalid(settings);
  if (auto ok = check_settings(**settings); !ok) return invalid(ok);
  if (!cx.state().contains(rule_key(*rule, "def")))
    return invalid("no rule_set for this rule before");

  // Nothing is unset: with min 3 and max 9 stored, an entry that names only max 5 leaves min at 3.
  write_settings(cx, *rule, **settings);
  return {};
}

}  // namespace qor_record::rules::other
