/*
 * Answers small questions about the library's folders and the computer: whether album folders can
 * use hard links, what the computer is called, and which folder renames are still waiting. The
 * link answer comes from the recorded role and file system first, and from a real trial in the
 * temporary folder only when those do not settle it. The name and the renames are each read from a
 * file by one function and parsed by another that takes plain text. Unreadable or malformed input
 * leads to a fallback or an empty list, not an error.
 */
#include "qor/library/core/folder_checks.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/platform.hpp"
#include "qor/library/qordir/json_file.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;

std::string album_folders_kind(const qor_library::qordir::FamilyJson& family, const fs::path& tmp) {
  // The role is looked at first, so a viewer gets "copy" on any file system.
  if (family.role == "viewer") return "copy";
  if (family.fs == "exfat" || family.fs == "fat32" || family.fs == "network") return "none";
  const fs::path a = tmp / "linktest-a";
  const fs::path b = tmp / "linktest-b";
  std::error_code ec;
  // Leftovers of an earlier trial go first, because link fails when its target name already
  // exists.
  fs::remove(a, ec);
  fs::remove(b, ec);
  bool made = false;
  fs::create_directories(tmp, ec);
  if (!ec) {
    std::ofstream out(a, std::ios::binary | std::ios::trunc);
    out << "link test";
    out.close();
    // link(2) directly: file systems without hard links (FAT, exFAT)
    // refuse it, which is what this asks.
    made = out.good() && ::link(a.c_str(), b.c_str()) == 0;
  }
  // The ids are read before the files are removed. A link call that reports success is not enough;
  // both names must lead to the same file.
  const auto id_a = qor_files::platform::file_id(a);
  const auto id_b = qor_files::platform::file_id(b);
  fs::remove(a, ec);
  fs::remove(b, ec);
  return made && id_a == id_b ? "hardlink" : "none";
}

std::optional<std::string> pretty_hostname(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // Quotes go only as a matching pair: "Study PC" in quotes loses them, while a lone quote mark
    // fails the length check and stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The last matching line wins, and an empty value there clears an earlier name.
    found = value.empty() ? std::nullopt : std::optional(value);
  }
  return found;
}

std::string computer_name(const fs::path& machine_info) {
  std::ifstream in(machine_info, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto name = pretty_hostname(text.str())) return *name;
  }
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if a long
  // name is cut.
  if (::gethostname(buf.data(), buf.size() - 1) == 0) return std::string(buf.data());
  return "unknown";
}

bool is_one_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the closing NUL in the set; without it the view would end before
  // that character.
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

std::vector<WaitingRename> read_waiting_renames(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream bytes;
  bytes << in.rdbuf();
  return parse_waiting_renames(bytes.str());
}

std::vector<WaitingRename> parse_waiting_renames(std::string_view text) {
  std::vector<WaitingRename> out;
  // The file has no version member, so the state files' reader does not fit.
  auto value = qor_library::qordir::parse_json(text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    // A bad entry is skipped on its own and the others are still read.
    if (!item.is_object()) continue;
    const auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto person_text = text("person");
    const auto owner_text = text("owner");
    const auto from = text("from");
    if (!person_text || !owner_text || !from) continue;
    auto person = qor_record::ids::PersonId::from_str(*person_text);
    if (!person) continue;
    std::optional<qor_library::owners::FolderOwner> owner;
    // The owner text is tried as a device id first and as a source id only if that fails.
    if (auto d = qor_record::ids::DeviceId::from_str(*owner_text)) {
      owner.emplace(*d);
    } else if (auto s = qor_record::ids::SourceId::from_str(*owner_text)) {
      owner.emplace(*s);
    }
    if (!owner) continue;
    // The name must be a single folder, so "a/b" or ".." cannot lead a rename to another place.
    if (!is_one_folder_name(*from)) {
      qor_applog::warn(kLog, "a waiting folder rename was ignored",
                       {qor_applog::text("kind", "path_in_folder_name")});
      continue;
    }
    out.push_back(WaitingRename{*from, *owner, *person});
  }
  return out;
}

}  // namespace qor_library::core
