#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "qor/library/names/names.hpp"
#include "qor/library/owners/effective.hpp"

namespace qor_library::owners {

namespace {

// Hands out numbered names that are unique by name key among those it gave.
//
// It remembers, for each base name, the first number not yet tried: the
// taken keys only grow, so a candidate found taken stays taken. Many people
// choosing the same name (a family record may hold thousands of entries
// from other devices) then cost one look per person, not one per person
// for every earlier one.
class Namer {
 public:
  // `top`: names at the top of the photo folder, where the names the
  // library and the file systems use are taken from the start.
  Namer(std::size_t utf16_limit, bool top) : limit_(utf16_limit), top_(top) {}

  std::string take(const std::string& base) {
    std::uint32_t& next = next_.try_emplace(base, 1).first->second;
    while (next <= qor_library::names::max_number) {
      std::string candidate = qor_library::names::with_suffix(base, next++, limit_);
      std::string key = qor_library::names::name_key(candidate);
      if (taken_.contains(key) || (top_ && qor_library::names::is_reserved_top(candidate)))
        continue;
      taken_.insert(std::move(key));
      return candidate;
    }
    // Every numbered form is taken: the plain name, as it is.
    taken_.insert(qor_library::names::name_key(base));
    return base;
  }

 private:
  std::size_t limit_;
  bool top_;
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, std::uint32_t> next_;
};

// Lexicographic, a prefix first: a source's 16 bytes before a device's 32
// that begin with them.
bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

EffectiveFolders EffectiveFolders::compute(const FolderInputs& inputs) {
  EffectiveFolders out;

  std::vector<const PersonInput*> persons;
  persons.reserve(inputs.persons.size());
  for (const PersonInput& p : inputs.persons) persons.push_back(&p);
  std::stable_sort(persons.begin(), persons.end(), [](const PersonInput* a, const PersonInput* b) {
    if (a->added != b->added) return a->added < b->added;
    return a->id < b->id;
  });
  Namer top(qor_library::names::person_folder_units, true);
  for (const PersonInput* p : persons) {
    out.persons_[p->id] = top.take(
        qor_library::names::clean(p->folder, qor_library::names::person_folder_units, "Person"));
  }

  std::map<PersonId, std::vector<const DeviceFolderInput*>> by_person;
  for (const DeviceFolderInput& d : inputs.devices) by_person[d.person].push_back(&d);
  for (auto& [person, group] : by_person) {
    std::stable_sort(group.begin(), group.end(),
                     [](const DeviceFolderInput* a, const DeviceFolderInput* b) {
                       if (a->since != b->since) return a->since < b->since;
                       return bytes_less(a->owner.bytes(), b->owner.bytes());
                     });
    Namer inside(qor_library::names::device_folder_units, false);
    for (const DeviceFolderInput* d : group) {
      out.devices_.insert_or_assign(
          DeviceKey{person, d->owner},
          inside.take(qor_library::names::clean(d->name, qor_library::names::device_folder_units,
                                                "Device")));
    }
  }

  for (const PhoneInput& phone : inputs.phones) out.phones_.insert_or_assign(phone.id, phone);
  return out;
}

}  // namespace qor_library::owners
