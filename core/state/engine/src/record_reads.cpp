/*
 * Answers questions about the family record for the rest of the engine, mostly by running a short
 * lambda inside SharedRecord's read and returning plain values: an error, a JSON object or a text.
 * The lambdas take what they need from the folded state, and go to the entries themselves where
 * the state lacks a detail, as with the time of a removal. An empty optional means there is
 * nothing to report. The two clock functions only pass the call on to the shared record.
 */
#include "qor/state/engine/record_reads.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_state {
namespace {

// Codes without a word of their own fall to "other", so an entry with an unfamiliar reason still
// gets a valid answer.
std::string_view reason_word(std::uint64_t code) {
  namespace reason = qor_record::body::reason;
  switch (code) {
    case reason::kSoldOrReplaced: return "sold_or_replaced";
    case reason::kLostOrStolen: return "lost_or_stolen";
    case reason::kLeft: return "left";
    default: return "other";
  }
}

}  // namespace

// Meant to be called after an append: an entry can be in the record and still be left out by the
// fold. Returns a conflict for the first skipped entry that belongs to this call, or nothing when
// none does.
std::optional<ApiError> refused_by_fold(const SharedRecord& shared,
                                        std::span<const qor_record::entry::Entry> appended) {
  if (appended.empty()) return std::nullopt;
  return shared.read(
      [&](const qor_record::record::FamilyRecord& record) -> std::optional<ApiError> {
        for (const auto& skipped : record.fold().not_applied()) {
          // The fold's list can also hold entries from elsewhere, so they are matched by hash; a
          // foreign skipped entry must not fail this change.
          const bool ours = std::ranges::any_of(
              appended, [&](const auto& e) { return e.hash() == skipped.hash; });
          if (ours) {
            return ApiError::conflict(
                fmt::format("the family record did not take this change ({}): load the album again",
                            qor_record::fold::reason_name(skipped.reason)));
          }
        }
        return std::nullopt;
      });
}

qor_record::ids::FamilyId pending_family_id(const qor_record::record::FamilyRecord& record) {
  // The id follows the current root key, so after a root replacement it can differ from the
  // identity's family id, which is the fallback when the state has no root.
  if (auto root = record.state().root()) return qor_record::crypto::family_id_of_root(*root);
  return record.identity().family;
}

std::optional<nlohmann::json> own_removal(const SharedRecord& shared,
                                          const qor_record::ids::DeviceId& device) {
  return shared.read(
      [&](const qor_record::record::FamilyRecord& record) -> std::optional<nlohmann::json> {
        // The folded state decides whether the device is removed at all; the entries are searched
        // only for the time.
        auto removal = record.state().removal(device);
        if (!removal) return std::nullopt;

        std::optional<std::uint64_t> at_ms;
        for (const auto& e : record.all_entries()) {
          if (e.type() != qor_record::body::code::kDeviceRemoved) continue;
          const auto* named = e.body().get_u(0);
          if (named == nullptr || named->as_fixed<32>() != device.bytes || !record.is_applied(e))
            continue;
          // Several applied removals can name the same device; the latest time wins, so 1000 and
          // 2500 give 2500 in whatever order the entries come.
          at_ms = std::max(at_ms.value_or(0), e.hlc().wall_ms);
        }
        nlohmann::json out{{"at_ms", nullptr},
                           {"by_recovery", removal->by_root},
                           {"reason", reason_word(removal->reason)}};
        // With no matching applied entry at_ms stays null, which keeps an unknown time apart from
        // time 0.
        if (at_ms) out["at_ms"] = *at_ms;
        return out;
      });
}

std::vector<std::pair<qor_record::ids::DeviceId, std::uint64_t>> clock_skewed_peers(
    const SharedRecord& shared) {
  return shared.clock_skewed_peers();
}

void note_clock(const SharedRecord& shared, const qor_record::ids::DeviceId& peer, bool skewed,
                std::uint64_t at_ms) {
  shared.note_clock(peer, skewed, at_ms);
}

std::optional<std::string> diagnostics_json(const SharedRecord& shared,
                                            const qor_record::ids::DeviceId& device) {
  return shared.read(
      [&](const qor_record::record::FamilyRecord& record) -> std::optional<std::string> {
        const auto* slot = record.state().slot(qor_record::state::keys::device(device, "name"));
        if (slot == nullptr) return std::nullopt;
        const auto* text = slot->value.as_text();
        if (text == nullptr) return std::nullopt;
        return *text;
      });
}

}  // namespace qor_state
