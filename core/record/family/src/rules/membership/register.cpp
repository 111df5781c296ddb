/*
 * Ties membership entry codes to the rule objects that apply them, one shared object per code. A
 * new rule class has no effect through this registry until its code is inserted here.
 */
#include <memory>

#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::rules::membership {

void register_rules(fold::Registry& registry) {
  namespace c = body::code;
  // One object can serve every entry of its code: apply is const and takes the entry and the state
  // through the context.
  registry.insert(c::kFamilyCreated, std::make_shared<FamilyCreated>());
  registry.insert(c::kDeviceRemoved, std::make_shared<DeviceRemoved>());
  registry.insert(c::kRoleChanged, std::make_shared<RoleChanged>());
  registry.insert(c::kDeviceRenamed, std::make_shared<DeviceRenamed>());
  registry.insert(c::kPersonAdded, std::make_shared<PersonAdded>());
  registry.insert(c::kPersonRenamed, std::make_shared<PersonRenamed>());
  registry.insert(c::kPersonRemoved, std::make_shared<PersonRemoved>());
  registry.insert(c::kDriveAdded, std::make_shared<DriveAdded>());
  registry.insert(c::kFamilyRenamed, std::make_shared<FamilyRenamed>());
  registry.insert(c::kRecoveryKeyReplaced, std::make_shared<RecoveryKeyReplaced>());
  registry.insert(c::kActivePhotoHomeChosen, std::make_shared<ActivePhotoHomeChosen>());
}

}  // namespace qor_record::rules::membership
