#pragma once
// Files without a photo: present files outside "Albums" and outside hidden
// folders, with a listed media extension, whose content has no photo row.
// The page lists them as files not from a phone and can take them in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/library/index/sql_value.hpp"
#include "qor/library/index/sqlite.hpp"

namespace qor_library::index {

struct UnknownFile {
  std::int64_t id = 0;
  std::string rel_path;
  std::uint64_t size = 0;  // a negative stored value reads as 0

  bool operator==(const UnknownFile&) const = default;
};

// The selection as a clause beginning at FROM, with the values of its
// parameters ?1 to ?n (n = 3 + the number of extensions). Extensions are
// given without the dot ("jpg") and match in any ASCII case; they are bound,
// never part of the text. An empty list selects nothing.
struct UnknownFrom {
  std::string clause;
  std::vector<SqlValue> params;
};
UnknownFrom unknown_from(std::span<const std::string_view> extensions);

// Reads "f.id, f.rel_path, f.size".
UnknownFile unknown_row(const Statement& st);

struct UnknownPage {
  std::uint64_t total = 0;
  std::vector<UnknownFile> files;

  bool operator==(const UnknownPage&) const = default;
};

struct UnknownFolderCount {
  std::string folder;  // the top-level folder
  std::uint64_t count = 0;

  bool operator==(const UnknownFolderCount&) const = default;
};

struct UnknownOverview {
  std::uint64_t total = 0;
  std::vector<UnknownFile> files;
  // In byte order of the folder name; files at the top count in none.
  std::vector<UnknownFolderCount> folders;

  bool operator==(const UnknownOverview&) const = default;
};

}  // namespace qor_library::index
