#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/thread.hpp"
#include "qor/files/fsutil/write.hpp"
#include "qor/library/index/index.hpp"
#include "upkeep_slot.hpp"

namespace qor_library::index {

namespace {

constexpr std::string_view kMarkPending =
    "INSERT INTO meta (key, value) VALUES ('quick_check', ?1) ON CONFLICT(key) DO UPDATE SET value "
    "= excluded.value";

Result<void> write_quick_check(Connection& conn, std::string_view value) {
  auto st = conn.prepare(kMarkPending);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, value); !b) return b;
  return st->run();
}

// The marker makes the next open move the file aside. Written in place:
// only its presence matters, and a failure here is no worse than a check
// that never ran (the meta value stays "pending").
void write_damage_marker(const std::filesystem::path& index_path) {
  const auto marker = damage_marker(index_path);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)qor_files::fsutil::write_all(fd, "quick_check failed");
  (void)::fsync(fd);
  ::close(fd);
}

struct Outcome {
  std::string_view check;
  std::string_view trouble;
};

Outcome outcome_of_error(const IndexError& e) {
  switch (sqlite_primary(e)) {
    case sqlite_code::kCorrupt:
    case sqlite_code::kNotADb: return {"failed", "damaged"};
    case sqlite_code::kBusy:
    case sqlite_code::kLocked: return {"pending", "busy"};
    case sqlite_code::kReadOnly: return {"pending", "read_only"};
    case sqlite_code::kInterrupt: return {"pending", "interrupted"};
    case sqlite_code::kIoErr: return {"pending", "io_error"};
    case sqlite_code::kFull: return {"pending", "disk_full"};
    default: return {"pending", "other"};
  }
}

// One statement of the check, or the failure a test asks for instead.
Result<std::optional<std::string>> run_step(Connection& conn, const Seams& seams,
                                            std::string_view step, std::string_view sql) {
  if (const int rc = seams.fault_at(step); rc != 0) return std::unexpected(sqlite_error(rc));
  return conn.query_text(sql);
}

std::int64_t millis(qor_clock::MonoTime later, qor_clock::MonoTime earlier) {
  const auto ms = later.millis_since(earlier);
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

}  // namespace

void upkeep(const std::filesystem::path& index_path, Connection& conn, const Seams& seams) {
  const auto clock = qor_clock::SystemClock::shared();
  (void)conn.set_busy_timeout(5'000);
  const bool marked = write_quick_check(conn, "pending").has_value();

  const auto t0 = clock->monotonic();
  const auto wal_before = index_file_sizes(index_path).wal;
  // The busy indicator: 1 when readers or writers kept some frames in the
  // log. A failed checkpoint does not stop the check.
  std::int64_t checkpoint_busy = -1;
  if (auto st = run_step(conn, seams, "checkpoint", "PRAGMA wal_checkpoint(PASSIVE)"); st && *st) {
    checkpoint_busy = parse_meta_i64(**st);
  }
  const auto t1 = clock->monotonic();
  auto result = run_step(conn, seams, "quick_check", "PRAGMA quick_check");
  const auto t2 = clock->monotonic();

  Outcome outcome;
  if (!result) {
    outcome = outcome_of_error(result.error());
    if (outcome.check == "failed") write_damage_marker(index_path);
  } else if (result->value_or("") == "ok") {
    outcome = {"ok", "none"};
    // Only a check that marked itself pending may declare the file sound:
    // otherwise an older "pending" (or no value) stays for the next open.
    if (marked) (void)write_quick_check(conn, "ok");
  } else {
    outcome = {"failed", "none"};
    write_damage_marker(index_path);
  }

  // A damaged file gets no new statistics; it is moved aside at the next open.
  std::int64_t renewed = 0;
  std::int64_t analyze_ms = 0;
  std::string_view statistics_trouble = "none";
  if (outcome.check == "ok") {
    if (auto r = refresh_statistics(conn); !r) {
      statistics_trouble = outcome_of_error(r.error()).trouble;
    } else if (*r) {
      renewed = 1;
      analyze_ms = millis(clock->monotonic(), t2);
    }
  }

  qor_applog::info(
      kTarget, "index upkeep after the open",
      {qor_applog::num("checkpoint_busy", checkpoint_busy),
       qor_applog::num("checkpoint_ms", millis(t1, t0)),
       qor_applog::num("quick_check_ms", millis(t2, t1)),
       qor_applog::num("wal_bytes_before", wal_before),
       qor_applog::num("wal_bytes_after", index_file_sizes(index_path).wal),
       qor_applog::num("statistics_renewed", renewed), qor_applog::num("analyze_ms", analyze_ms),
       qor_applog::display("statistics_trouble", statistics_trouble),
       qor_applog::display("check", outcome.check),
       qor_applog::display("trouble", outcome.trouble)});
}

void Index::start_upkeep(std::shared_ptr<StartupGate> gate, Seams seams) {
  if (!upkeep_) return;
  auto conn = Connection::open(path_, open_flags::kReadWrite);
  if (!conn) return;
  auto interrupt = conn->interrupt_handle();
  auto owned = std::make_shared<Connection>(std::move(*conn));
  std::thread thread;
  try {
    thread = qor_async::start_thread(
        "qor-index-upkeep", [path = path_, owned, gate, seams = std::move(seams)]() mutable {
          try {
            if (gate) {
              gate->wait();
              gate.reset();
            }
            upkeep(path, *owned, seams);
          } catch (...) {
            // The check only keeps derived data in line; a failure of the
            // thread itself must not end the program.
          }
          (void)owned->close();
        });
  } catch (const std::system_error& e) {
    qor_applog::warn(kTarget, "the index upkeep thread did not start",
                     {qor_applog::err("error", e.code())});
    return;
  }
  std::optional<Upkeep> previous;
  {
    std::lock_guard lock(upkeep_->mu);
    previous = std::exchange(upkeep_->upkeep,
                             Upkeep{std::move(thread), std::move(interrupt), std::move(gate)});
  }
  // A replaced upkeep is let go without waiting for it; its thread owns
  // everything it uses.
  if (previous && previous->thread.joinable()) previous->thread.detach();
}

void Index::finish_upkeep(bool interrupt) {
  if (!upkeep_) return;
  std::optional<Upkeep> taken;
  {
    std::lock_guard lock(upkeep_->mu);
    taken = std::exchange(upkeep_->upkeep, std::nullopt);
  }
  if (!taken) return;
  // The interrupt goes first: a thread still waiting at the gate then
  // stops at its first statement instead of racing the request.
  if (interrupt) taken->interrupt->interrupt();
  if (taken->gate) {
    taken->gate->open();
    taken->gate.reset();
  }
  if (taken->thread.joinable()) taken->thread.join();
}

}  // namespace qor_library::index
