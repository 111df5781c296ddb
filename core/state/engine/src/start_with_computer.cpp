/*
 * Reads and builds a small JSON yes/no setting kept in the app-data folder: read() answers true
 * unless a well-formed file says otherwise, and to_json() makes the shape it accepts.
 */
#include "qor/state/engine/start_with_computer.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace qor_state::start_with_computer {

bool read(const std::filesystem::path& app_data) {
  std::ifstream in(app_data / kFile, std::ios::binary);
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return true;
  // The false argument makes bad JSON come back as a discarded value, not an exception.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return true;
  auto v = doc.find("v");
  if (v == doc.end() || !v->is_number_integer() || *v != 1) return true;
  auto on = doc.find("on");
  if (on == doc.end() || !on->is_boolean()) return true;
  return on->get<bool>();
}

nlohmann::ordered_json to_json(bool on) { return {{"v", 1}, {"on", on}}; }

}  // namespace qor_state::start_with_computer
