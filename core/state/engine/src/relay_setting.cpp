/*
 * Keeps the relay setting as a small JSON document in the app data folder: a version, a url and an
 * optional anchors path. Reading goes through parse and writing through to_json, so a key changed
 * in one must change in the other. A missing, unreadable or malformed file gives a default
 * RelaySetting and no error.
 */
#include "qor/state/engine/relay_setting.hpp"

#include "qor/files/read_whole.hpp"
#include "qor/library/qordir/app_config.hpp"

namespace qor_state::relay_setting {

RelaySetting parse(std::string_view bytes) {
  // With exceptions off, bad JSON comes back as a discarded value, caught on the next line.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto v = doc.find("v");
  // Only the integer 1 passes: 2, 1.0 and "1" all give the default.
  if (v == doc.end() || !v->is_number_integer() || *v != 1) return {};
  auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return {};
  RelaySetting out{url->get<std::string>(), std::nullopt};
  // A relative path would depend on where the program happened to start.
  if (auto anchors = doc.find("anchors"); anchors != doc.end() && anchors->is_string()) {
    std::filesystem::path path(anchors->get<std::string>());
    // A relative path is dropped alone; the url is still kept.
    if (path.is_absolute()) out.anchors = std::move(path);
  }
  return out;
}

RelaySetting read(const std::filesystem::path& app_data) {
  const auto bytes = qor_files::read_whole(app_data / kFile);
  if (!bytes) return {};
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

nlohmann::ordered_json to_json(const RelaySetting& setting) {
  nlohmann::ordered_json doc{{"v", 1}, {"url", setting.url}};
  if (setting.anchors) doc["anchors"] = setting.anchors->string();
  return doc;
}

qor_files::Result<void> write(const qor_files::SafeFs& sfs, const std::filesystem::path& app_data,
                              const RelaySetting& setting) {
  // The folder has to exist before the file is written into it.
  if (auto made = qor_library::qordir::make_app_data_folder(app_data); !made) return made;
  return qor_library::qordir::write_app_data_json(sfs, app_data / kFile, to_json(setting));
}

}  // namespace qor_state::relay_setting
