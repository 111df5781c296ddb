/*
 * Builds the SQL script for two counters in `meta`, one raised by row changes in `photos` and one
 * by those in `previews`, so a reader can notice a change by comparing numbers.
 */
#include "schema.hpp"

#include <fmt/format.h>

namespace qor_library::index::schema {

std::string version_counters() {
  struct Trigger {
    std::string_view name, event, table, counter;
  };
  static constexpr Trigger kTriggers[] = {
      {"qor_photos_rows_insert", "INSERT", "photos", "rows_version"},
      {"qor_photos_rows_update", "UPDATE", "photos", "rows_version"},
      {"qor_photos_rows_delete", "DELETE", "photos", "rows_version"},
      {"qor_previews_rows_insert", "INSERT", "previews", "previews_version"},
      {"qor_previews_rows_update", "UPDATE", "previews", "previews_version"},
      {"qor_previews_rows_delete", "DELETE", "previews", "previews_version"},
  };
  // IGNORE keeps the count of a file that already has one; a plain insert would fail on the
  // existing key.
  std::string sql =
      "INSERT OR IGNORE INTO meta (key, value) VALUES ('rows_version', '0'), ('previews_version', "
      "'0');\n";
  for (const auto& t : kTriggers) {
    sql += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {} AFTER {} ON {} BEGIN\n"
        "  UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key = '{}';\nEND;\n",
        t.name, t.event, t.table, t.counter);
  }
  return sql;
}

}  // namespace qor_library::index::schema
