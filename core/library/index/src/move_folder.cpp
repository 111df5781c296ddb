// Moving the file rows of a folder to another folder's place.

#include "qor/library/index/index.hpp"

namespace qor_library::index {

namespace {

// The two statements, without a transaction of their own.
Result<std::uint64_t> move_rows(Connection& conn, std::string_view from, std::string_view to) {
  constexpr std::string_view kAtOrInside = "rel_path = ?1 OR (rel_path >= ?2 AND rel_path < ?3)";
  if (from != to) {
    // The rows already at the target would collide with the moved ones.
    auto del = conn.prepare(std::string("DELETE FROM files WHERE ") + std::string(kAtOrInside));
    if (!del) return std::unexpected(del.error());
    const auto bounds = under_bounds(to, false);
    if (auto r = del->bind_text(1, to); !r) return std::unexpected(r.error());
    if (auto r = del->bind_text(2, bounds.lower); !r) return std::unexpected(r.error());
    if (auto r = del->bind_text(3, bounds.upper); !r) return std::unexpected(r.error());
    if (auto r = del->run(); !r) return std::unexpected(r.error());
  }
  // length() and substr() both count characters, so the cut falls right
  // after the `from` prefix.
  auto upd = conn.prepare(
      std::string("UPDATE files SET rel_path = ?4 || substr(rel_path, length(?1) + 1) WHERE ") +
      std::string(kAtOrInside));
  if (!upd) return std::unexpected(upd.error());
  const auto bounds = under_bounds(from, false);
  if (auto r = upd->bind_text(1, from); !r) return std::unexpected(r.error());
  if (auto r = upd->bind_text(2, bounds.lower); !r) return std::unexpected(r.error());
  if (auto r = upd->bind_text(3, bounds.upper); !r) return std::unexpected(r.error());
  if (auto r = upd->bind_text(4, to); !r) return std::unexpected(r.error());
  if (auto r = upd->run(); !r) return std::unexpected(r.error());
  const std::int64_t moved = conn.changes();
  return moved < 0 ? 0 : static_cast<std::uint64_t>(moved);
}

}  // namespace

Result<std::uint64_t> Index::move_folder(std::string_view from, std::string_view to) {
  // A savepoint of its own keeps the deletion and the rewrite together both
  // inside a caller's transaction (where it nests) and without one (where
  // it is the transaction): a failed rewrite must not leave the target's
  // rows deleted.
  if (auto r = conn_.exec("SAVEPOINT qor_move_folder"); !r) return std::unexpected(r.error());
  auto moved = move_rows(conn_, from, to);
  if (moved) {
    auto released = conn_.exec("RELEASE qor_move_folder");
    if (released) return moved;
    moved = std::unexpected(released.error());
  }
  (void)conn_.exec("ROLLBACK TO qor_move_folder");
  (void)conn_.exec("RELEASE qor_move_folder");
  return moved;
}

}  // namespace qor_library::index
