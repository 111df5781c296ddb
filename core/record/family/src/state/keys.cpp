/*
 * Joins the parts of a state key with slashes, so that writers and readers of a key arrive at the
 * same text.
 */
#include "qor/record/family/state/keys.hpp"

namespace qor_record::state::keys {

namespace {
std::string join(std::initializer_list<std::string_view> parts) {
  // Counts one slash per part, one more than needed, so the reserved space is enough for the whole
  // key.
  std::size_t n = 0;
  for (auto p : parts) n += p.size() + 1;
  std::string out;
  out.reserve(n);
  for (auto p : parts) {
    // The slash depends on text being there already, so the first part must not be empty; the
    // callers below pass a fixed word.
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}
}  // namespace

std::string device(const ids::DeviceId& device, std::string_view field) {
  return join({"device", device.text(), field});
}

std::string person(const ids::PersonId& person, std::string_view field) {
  return join({"person", person.text(), field});
}

std::string folder(const ids::PersonId& person, std::string_view filler, std::string_view field) {
  return join({"folder", person.text(), filler, field});
}

}  // namespace qor_record::state::keys
