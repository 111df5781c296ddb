// The entries that make a joining device a member, and the names the
// Photo home shows and proposes for it.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "qor/crypto/random.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "qor/text/case.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_net::pairing {

namespace body = qor_record::body;
namespace keys = qor_record::state::keys;
using qor_record::hlc::Hlc;
using qor_record::hlc::HlcError;
using qor_record::rules::clean_name;

namespace {

constexpr std::uint32_t kMaxCounter = 0xFFFF'FFFFu;
constexpr std::size_t kWireNameChars = 64;
constexpr std::size_t kFolderChars = 40;
constexpr std::size_t kLongModelChars = 35;
constexpr std::array<std::string_view, 8> kGenericNames = {
    "ipad", "phone", "iphone", "mobile", "tablet", "device", "android", "smartphone"};

// The first `n` characters, trimmed of white space at the end.
std::string cut_trimmed(std::string_view text, std::size_t n) {
  return std::string(qor_text::trim_white_space(qor_text::first_scalars(text, n)));
}

const std::string* state_text(const FamilyRecord& record, const std::string& key) {
  const auto* slot = record.state().slot(key);
  return slot == nullptr ? nullptr : slot->value.as_text();
}

std::expected<std::vector<std::uint8_t>, PairingError> sign_cert(
    const PairingCtx& ctx, const JoiningDevice& dev, std::uint64_t role,
    const std::optional<PersonId>& person, const FamilyRecord& record, std::uint64_t now_ms) {
  auto issued = issued_clock(record.latest_hlc(), now_ms);
  if (!issued) return std::unexpected(PairingError::internal(issued.error().message()));
  qor_record::cert::MemberCert cert{
      ctx.family,   dev.device, dev.box_key, role,
      dev.platform, person,     *issued,     body::member_permissions()};
  auto bytes = cert.sign(ctx.keys);
  if (!bytes) return std::unexpected(PairingError::internal(bytes.error().message()));
  return std::move(*bytes);
}

// A current member needs its certificate in the record: the welcome carries it.
std::expected<void, PairingError> member_has_cert(const FamilyRecord& record, const DeviceId& d) {
  if (!family::member_cert(record, d)) {
    return std::unexpected(PairingError::internal("the member has no certificate"));
  }
  return {};
}

}  // namespace

std::optional<std::string> wire_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  std::string out = cut_trimmed(clean_name(*name), kWireNameChars);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string suggested_device_folder(std::optional<std::string_view> model, std::string_view name) {
  const std::string m = model ? clean_name(*model) : std::string();
  const std::string n = clean_name(name);
  std::string out;
  const std::string lm = qor_text::to_lower(m);
  const std::string ln = qor_text::to_lower(n);
  if (n.empty()) {
    out = m.empty() ? "Device" : m;
  } else if (ln == lm || lm.find(ln) != std::string::npos) {
    out = m.empty() ? n : m;
  } else if (m.empty()) {
    out = n;
  } else if (std::ranges::find(kGenericNames, ln) != kGenericNames.end()) {
    out = m;
  } else {
    const std::size_t mc = qor_text::count_scalars(m);
    if (mc > kLongModelChars) {
      out = m;
    } else {
      out = m + " (" + cut_trimmed(n, 37 - mc) + ")";
    }
  }
  return std::string(qor_text::first_scalars(out, kFolderChars));
}

std::expected<Hlc, HlcError> issued_clock(const Hlc& latest, std::uint64_t now_ms) {
  Hlc at;
  if (now_ms > latest.wall_ms) {
    at = {now_ms, 0};
  } else if (latest.counter == kMaxCounter) {
    return std::unexpected(HlcError::counter_used_up(latest.wall_ms));
  } else {
    at = {latest.wall_ms, latest.counter + 1};
  }
  if (at.wall_ms < qor_record::hlc::kClockFloorMs) {
    return std::unexpected(HlcError::wall_clock_too_early(now_ms));
  }
  return at;
}

std::expected<PersonId, std::string> random_person_id() {
  PersonId id;
  if (auto r = qor_crypto::random::fill(id.bytes); !r) return std::unexpected(r.error().message());
  return id;
}

std::expected<std::pair<PersonId, std::vector<Item>>, PairingError> choose_person(
    const FamilyRecord& record, const std::optional<PersonChoice>& choice) {
  using Kind = PairingError::Kind;
  if (!choice) return std::unexpected(PairingError(Kind::person_required));
  const auto& state = record.state();

  if (const auto* existing = std::get_if<PersonChoice::Existing>(&choice->what)) {
    // A person brought back keeps the key, holding false.
    const auto* removed = state.slot(keys::person(existing->person, "removed"));
    if (!state.contains(keys::person(existing->person, "name")) ||
        (removed != nullptr && removed->value.as_bool() != false)) {
      return std::unexpected(PairingError(Kind::unknown_person));
    }
    return std::pair{existing->person, std::vector<Item>{}};
  }

  if (const auto* fresh = std::get_if<PersonChoice::New>(&choice->what)) {
    const std::string name = clean_name(fresh->name);
    const std::size_t chars = qor_text::count_scalars(name);
    if (chars < 1 || chars > kMaxPersonName) return std::unexpected(PairingError(Kind::bad_name));
    const std::string lower = qor_text::to_lower(name);
    for (const auto& [key, slot] : state.with_prefix("person/")) {
      if (!key.ends_with("/name")) continue;
      const std::string* text = slot.value.as_text();
      if (text != nullptr && qor_text::to_lower(*text) == lower) {
        return std::unexpected(PairingError(Kind::person_exists));
      }
    }
    auto id = random_person_id();
    if (!id) return std::unexpected(PairingError::internal(id.error()));
    body::PersonAdded added{*id, name, fresh->folder.value_or(name), body::member_permissions(),
                            false};
    return std::pair{*id, std::vector<Item>{added.item()}};
  }

  // The family's shared person, made on first use.
  constexpr std::string_view kPrefix = "person/";
  constexpr std::string_view kShared = "/shared";
  for (const auto& [key, slot] : state.with_prefix(kPrefix)) {
    if (!key.ends_with(kShared) || slot.value.as_bool() != true) continue;
    const std::string_view id_text =
        std::string_view(key).substr(kPrefix.size(), key.size() - kPrefix.size() - kShared.size());
    if (id_text.find('/') != std::string_view::npos) continue;
    if (auto id = PersonId::from_str(id_text)) return std::pair{*id, std::vector<Item>{}};
  }
  auto id = random_person_id();
  if (!id) return std::unexpected(PairingError::internal(id.error()));
  body::PersonAdded added{*id, "Family", "Family", body::member_permissions(), true};
  return std::pair{*id, std::vector<Item>{added.item()}};
}

std::expected<Plan, PairingError> write_member(const FamilyRecord& record, const JoiningDevice& dev,
                                               const PairDecision& decision, std::uint64_t now_ms,
                                               const PairingCtx& ctx) {
  using Kind = PairingError::Kind;
  const auto& state = record.state();
  std::string name = clean_name(dev.device_name);
  if (name.empty()) name = dev.model.value_or("Phone");

  if (state.is_member(dev.device)) {
    if (auto ok = member_has_cert(record, dev.device); !ok) return std::unexpected(ok.error());
    Plan plan;
    const std::string* current = state_text(record, keys::device(dev.device, "name"));
    if (current == nullptr || *current != name) {
      plan.entries.push_back(body::DeviceRenamed{dev.device, name, std::nullopt}.item());
    }
    plan.person = state.device_person(dev.device);
    return plan;
  }

  auto chosen = choose_person(record, decision.person);
  if (!chosen) return std::unexpected(chosen.error());
  auto& [person, person_entries] = *chosen;

  const std::string folder = clean_name(decision.device_folder.value_or(dev.suggested_folder));
  if (folder.empty()) return std::unexpected(PairingError(Kind::bad_name));

  std::optional<body::DeviceRemoved> removal;
  if (decision.continues) {
    const DeviceId& old = *decision.continues;
    if (state.role(old) != Role::phone || state.device_person(old) != person || old == dev.device) {
      return std::unexpected(PairingError(Kind::not_a_phone_of_this_person));
    }
    if (state.is_member(old)) {
      removal =
          body::DeviceRemoved{old, body::reason::kSoldOrReplaced, family::highest_seq(record, old)};
    }
  }

  auto cert =
      sign_cert(ctx, dev, qor_record::rules::membership::kRolePhone, person, record, now_ms);
  if (!cert) return std::unexpected(cert.error());

  Plan plan;
  plan.entries = std::move(person_entries);
  body::DeviceAdded added;
  added.device = dev.device;
  added.xkey = dev.box_key;
  added.role = qor_record::rules::membership::kRolePhone;
  added.name = name;
  added.person = person;
  added.permissions = body::member_permissions();
  added.platform = dev.platform;
  added.cert = std::move(*cert);
  added.folder = folder;
  added.continues = decision.continues;
  added.model = dev.model;
  added.maker = dev.make;
  plan.entries.push_back(added.item());
  if (removal) plan.entries.push_back(removal->item());
  plan.device_folder = folder;
  plan.person = person;
  if (removal) plan.removed = removal->device;
  return plan;
}

std::expected<std::vector<Item>, PairingError> write_computer(const FamilyRecord& record,
                                                              const JoiningDevice& dev, Role role,
                                                              std::uint64_t now_ms,
                                                              const PairingCtx& ctx) {
  if (record.state().is_member(dev.device)) {
    if (auto ok = member_has_cert(record, dev.device); !ok) return std::unexpected(ok.error());
    return std::vector<Item>{};
  }
  std::string name = clean_name(dev.device_name);
  if (name.empty()) name = "Computer";
  const auto code = static_cast<std::uint64_t>(role);
  auto cert = sign_cert(ctx, dev, code, std::nullopt, record, now_ms);
  if (!cert) return std::unexpected(cert.error());
  body::DeviceAdded added;
  added.device = dev.device;
  added.xkey = dev.box_key;
  added.role = code;
  added.name = name;
  added.permissions = body::member_permissions();
  added.platform = dev.platform;
  added.cert = std::move(*cert);
  return std::vector<Item>{added.item()};
}

PairingError append_failed(const AppendError& e) {
  if (e.kind() == AppendError::Kind::clock_skewed) {
    return PairingError(PairingError::Kind::clock_skewed);
  }
  return PairingError::internal(e.message());
}

std::expected<std::vector<Entry>, PairingError> append_for_pairing(const PairingCtx& ctx,
                                                                   const JoiningDevice& dev,
                                                                   std::vector<Item> items) {
  const bool clock_ok = dev.clock_ok == true;
  if (clock_ok) ctx.record.note_clock(dev.device, false, ctx.clock.wall_ms());
  if (items.empty()) return std::vector<Entry>{};
  auto written = clock_ok
                     ? ctx.record.append_without_clock_check(ctx.keys, std::move(items), ctx.clock)
                     : ctx.record.append(ctx.keys, std::move(items), ctx.clock);
  if (!written) return std::unexpected(append_failed(written.error()));
  return std::move(*written);
}

}  // namespace qor_net::pairing
