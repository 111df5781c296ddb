// A phone's whole copy of the family record made into the family on this
// computer. The copy is first built in memory, so that a copy that does
// not give the family leaves nothing on disk; once the hidden folder is
// made, any later failure removes it again: left behind, it would make the
// next copy's library creation fail on a half-made family.
#include <system_error>
#include <utility>

#include "qor/api/fields/fields.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/restore_wait.hpp"

namespace qor_state::online {

namespace {

namespace fs = std::filesystem;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;

constexpr std::string_view kCopyTarget = "qor_api::state";

std::optional<std::string> name_in(const FamilyRecord& record, const DeviceId& device) {
  const auto* slot = record.state().slot(qor_record::state::keys::device(device, "name"));
  if (slot == nullptr) return std::nullopt;
  const auto* text = slot->value.as_text();
  if (text == nullptr) return std::nullopt;
  return *text;
}

struct Leaving {
  DeviceId device;
  std::uint64_t seq = 0;
  std::string name;
};

// Every Photo home of the record but this computer, with the last seq it
// wrote and its name.
std::vector<Leaving> photo_homes_but(const FamilyRecord& record, const DeviceId& me) {
  std::vector<Leaving> out;
  for (const DeviceId& d : record.state().members()) {
    if (d == me || qor_net::family::member_role(record, d) != qor_record::state::Role::photo_home) {
      continue;
    }
    out.push_back(
        {d, qor_net::family::highest_seq(record, d), name_in(record, d).value_or(d.short_text())});
  }
  return out;
}

bool is_member(const FamilyRecord& record, const DeviceId& me) {
  return qor_net::family::member_role(record, me).has_value();
}

}  // namespace

CopyOutcome family_from_copy(const EngineState& state, const qor_net::recover::RecordCopy& copy,
                             const qor_crypto::sign::SigningKey& root,
                             const std::vector<std::uint8_t>& cert,
                             const qor_crypto::device::DeviceKeys& keys, const fs::path& folder,
                             RemovalReason reason) {
  const auto clock = state.config().clock;
  const DeviceId me = keys.device_id();

  // 1-3. The copy built in memory first: it must give the family, and the
  // root must not have entries held outside its chain.
  auto genesis = copy.genesis();
  if (!genesis) return CopyRefused{};
  std::string family_name;
  {
    auto trial = copy.into_record(std::make_unique<qor_record::store::MemoryStorage>(), me, *clock);
    if (!trial) return CopyRefused{};
    if (!trial->singles(DeviceId{root.public_key()}).empty()) return CopyRefused{};
    family_name = trial->state().family_name().value_or("Family");
  }

  // 4. The library.
  qor_library::core::NewFamily values;
  values.family = copy.family.text();
  values.genesis = genesis->hash().text();
  values.root_key = genesis->author().text();
  values.family_name = family_name;
  values.role = "photo_home";
  values.key_ref = nlohmann::json{{"store", state.key_store_name()}};
  auto created = Library::create(new_library_config(state, folder, me), values, {});
  if (!created) return CopyFailed{created.error().message()};
  std::optional<Library> library = std::move(created->library);
  const fs::path hidden = library->paths().root;

  std::optional<SharedRecord> shared;
  auto undo = [&](std::string error) -> CopyOutcome {
    shared.reset();
    library.reset();
    std::error_code ec;
    fs::remove_all(hidden, ec);
    if (ec) {
      qor_applog::warn(kCopyTarget,
                       "continue this family: the half-made .qor folder could not be removed",
                       {qor_applog::text("error", ec.message())});
    }
    return CopyFailed{std::move(error)};
  };

  // 5, 6. The record stored in its log folder.
  auto files = qor_files::SafeFs::make(clock);
  if (const auto& hook = state.seams().record_files) files = files.with_step_hook(hook);
  auto opened = qor_record::store::DirStorage::open(library->paths().log.string(), copy.family, me,
                                                    *clock, files);
  if (!opened) return undo(opened.error().message());
  auto record = copy.into_record(std::move(opened->storage), me, *clock);
  if (!record) return undo(record.error().message());
  shared.emplace(std::move(*record));

  // 7-10. This computer in, the Photo homes it replaces out, by the root.
  const auto [leaving, member] = shared->read([&](const FamilyRecord& r) {
    return std::pair{photo_homes_but(r, me), is_member(r, me)};
  });
  std::vector<qor_record::body::Item> items;
  if (!member) {
    items.push_back(photo_home_added(keys, state.config().computer_name, cert).item());
  }
  std::vector<std::string> removed;
  for (const auto& l : leaving) {
    items.push_back(
        qor_record::body::DeviceRemoved{l.device, static_cast<std::uint64_t>(reason), l.seq}
            .item());
    removed.push_back(l.name);
  }
  if (!items.empty()) {
    if (auto appended = shared->append(root, items, *clock); !appended) {
      return undo(std::string(qor_api::fields::append_error(appended.error()).message()));
    }
  }

  // 11.
  if (!shared->read([&](const FamilyRecord& r) { return is_member(r, me); })) {
    return undo("the family record did not take this computer in");
  }

  // 12, 13.
  auto [phone, inputs] = shared->read([&](const FamilyRecord& r) {
    return std::pair{name_in(r, copy.sender()),
                     qor_library::owners::FolderInputs::from_state(r.state())};
  });
  (void)library->set_folders(inputs);
  return FromCopy{family_name, std::move(removed), std::move(phone), std::move(*library),
                  std::move(*shared)};
}

}  // namespace qor_state::online
