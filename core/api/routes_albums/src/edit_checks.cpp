/*
 * Guards edits to the family record at both ends. An edit first calls editable, which refuses by
 * family and role and hands out the record to plan on. The planned items then go through
 * append_checked, which signs and appends them and asks the fold whether it skipped one of them.
 * No state is kept here between calls.
 */
#include "edit_checks.hpp"

#include <string>

#include "qor/api/fields/fields.hpp"
#include "qor/record/family/fold/fold.hpp"

namespace qor_api::routes_albums::edits {
namespace {

constexpr std::string_view kNoFamily = "no family yet: finish first start";

// A Mirror's refusal: by this device's role in the record while the node
// runs, and by the library's role word always.
std::optional<ApiError> refusal(const qor_state::EngineState& engine) {
  // Other errors than 403 are passed over here, and so is a missing library: neither says anything
  // about the role.
  auto editable = engine.albums_editable();
  if (!editable && editable.error().status() == 403) return editable.error();
  auto library = engine.library();
  if (library && library->role() == "mirror")
    return ApiError::role_not_allowed("albums and rules are read-only on a Mirror");
  return std::nullopt;
}

}  // namespace

std::expected<qor_state::camera::NodeFamily, ApiError> editable(
    const qor_state::EngineState& engine) {
  // The family is looked up before the role, so a Mirror without a family record hears
  // precondition_failed, not the role refusal.
  auto family = engine.node_family();
  if (!family) return std::unexpected(ApiError::precondition_failed(kNoFamily));
  if (auto refused = refusal(engine)) return std::unexpected(*refused);
  return std::move(*family);
}

std::optional<ApiError> fold_refusal(const qor_state::camera::NodeFamily& family,
                                     std::span<const qor_record::entry::Entry> appended) {
  return family.record.read(
      [&](const qor_record::record::FamilyRecord& record) -> std::optional<ApiError> {
        // The skipped list covers the whole record, so matching by hash keeps an entry skipped
        // long ago from failing this edit.
        for (const auto& skipped : record.fold().not_applied())
          for (const auto& e : appended)
            if (e.hash() == skipped.hash)
              return ApiError::conflict("the family record did not take this change (" +
                                        std::string(qor_record::fold::reason_name(skipped.reason)) +
                                        "): load the album again");
        return std::nullopt;
      });
}

std::expected<std::vector<qor_record::entry::Entry>, ApiError> append_checked(
    const qor_state::EngineState& engine, const qor_state::camera::NodeFamily& family,
    std::vector<qor_record::body::Item> items) {
  auto appended = family.record.append(*family.signer, std::move(items), *engine.config().clock);
  if (!appended) return std::unexpected(qor_api::fields::append_error(appended.error()));
  // Must follow the append, as the fold can only report on entries the record already holds.
  if (auto refused = fold_refusal(family, *appended)) return std::unexpected(*refused);
  return std::move(*appended);
}

}  // namespace qor_api::routes_albums::edits
