/*
 * Converts between the parsed family.json object and `FamilyJson`. The two directions must cover
 * the same keys: a member that is read here counts as known and stays out of `unknown`, so if the
 * writer left it out, the next rewrite would lose it.
 */
#include "qor/library/qordir/family_json.hpp"

#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/json_members.hpp"

namespace qor_library::qordir {

std::optional<FamilyJson> FamilyJson::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  FamilyJson doc;
  doc.family = m.text("family");
  doc.genesis = m.text("genesis");
  doc.root_key = m.text("root_key");
  doc.family_name = m.text("family_name");
  doc.device = m.text("device");
  doc.role = m.text("role");
  doc.folder_instance = m.text("folder_instance");
  doc.created_ms = m.u64("created_ms");
  // A null here is a valid value; only a missing member fails the read.
  doc.key_ref = m.any("key_ref");
  doc.fs = m.text("fs");
  doc.album_folders = m.text("album_folders");
  doc.app_version = m.text("app_version");
  doc.written_ms = m.u64("written_ms");
  if (!m.ok()) return std::nullopt;
  doc.unknown = m.unknown();
  return doc;
}

void to_json(nlohmann::ordered_json& out, const FamilyJson& doc) {
  out = nlohmann::ordered_json::object();
  out["v"] = kDocVersion;
  out["family"] = doc.family;
  out["genesis"] = doc.genesis;
  out["root_key"] = doc.root_key;
  out["family_name"] = doc.family_name;
  out["device"] = doc.device;
  out["role"] = doc.role;
  out["folder_instance"] = doc.folder_instance;
  out["created_ms"] = doc.created_ms;
  out["key_ref"] = nlohmann::ordered_json(doc.key_ref);
  out["fs"] = doc.fs;
  out["album_folders"] = doc.album_folders;
  out["app_version"] = doc.app_version;
  out["written_ms"] = doc.written_ms;
  // Comes last so that the members written above take precedence over kept ones of the same name.
  put_unknown(out, doc.unknown);
}

}  // namespace qor_library::qordir
