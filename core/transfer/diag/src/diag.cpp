/*
 * Takes one diagnostic text from a phone per session and keeps it as a dated file. serve() drives
 * the whole path: it turns away peers that may not send, waits for the report message, has
 * from_map() check the text, reserves the phone's minute, stores the file and answers with the
 * saved size. The reservation comes before the write and is given back if the write fails, so
 * reserve(), store() and release() belong together in that order. The table of last report times
 * is the state sessions share, and it is read and changed under its mutex.
 */
#include "qor/transfer/diag/diag.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/session.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_transfer::diag {

namespace fs = std::filesystem;
using qor_files::error::IndexError;
using qor_net::codes::ErrorCode;
using qor_net::session::Session;

namespace {

constexpr std::string_view kLog = "qor_transfer::diag";
constexpr std::uint64_t kRolePhone = 4;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 1 March of year 0, so a leap day falls at the end of a counted year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  days += 719468;
  // C++ division rounds toward zero; taking 146096 off first makes it round down for negative
  // days, so doe stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // The three corrections take out the leap days, so that the last day of a 4, 100 or 400 year
  // cycle still counts to the year it ends and not to the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are the last months of a year counted from March, so they belong to the
  // next calendar year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool blank(std::string_view text) { return qor_text::trim_white_space(text).empty(); }

}  // namespace

// Does not look at key 0, so the caller has to match the message type first. The size is tested
// before the blank check, which keeps an oversized text from being scanned. Exactly kMaxText bytes
// pass, and the text is kept as it came, without trimming.
std::expected<DiagReport, ReportError> DiagReport::from_map(const Map& m) {
  const std::string* text = m.get_text(qor_cbor::Value(1u));
  if (text == nullptr) return std::unexpected(ReportError::no_text);
  if (text->size() > kMaxText) return std::unexpected(ReportError::too_large);
  if (blank(*text)) return std::unexpected(ReportError::empty);
  return DiagReport{*text};
}

Map DiagReport::to_map() const { return Map{}.with(0, kind::diag_report).with(1, text); }

Map DiagSaved::to_map() const { return Map{}.with(0, kind::diag_saved).with(1, bytes); }

// Cuts the milliseconds off, so two times within one second give the same name. The zero-padded
// fields run from year to second, so up to year 9999 one phone's names sort in time order; store()
// relies on that to find the oldest.
std::string report_name(const DeviceId& phone, std::uint64_t wall_ms) {
  const std::uint64_t secs = wall_ms / 1000;
  std::int64_t y = 0;
  unsigned mo = 0, d = 0;
  civil(static_cast<std::int64_t>(secs / 86400), y, mo, d);
  const std::uint64_t s = secs % 86400;
  char when[64];
  std::snprintf(when, sizeof when, "%04" PRId64 "-%02u-%02uT%02u-%02u-%02uZ", y, mo, d,
                static_cast<unsigned>(s / 3600), static_cast<unsigned>(s / 60 % 60),
                static_cast<unsigned>(s % 60));
  return "phone-" + phone.short_text() + "-" + when + ".txt";
}

// The clock is copied and not moved into clock_, because fs_ is built from the same parameter
// afterwards.
DiagnosticsHandler::DiagnosticsHandler(fs::path folder, qor_clock::SharedClock clock)
    : folder_(std::move(folder)), clock_(clock), fs_(qor_files::SafeFs::make(clock)) {}

// Looks up and claims the minute under one lock, so two sessions of the same phone cannot both get
// it. The method can be const because the table is reached through a pointer.
std::variant<Reserved, Wait> DiagnosticsHandler::reserve(const DeviceId& phone) const {
  const auto now = clock_->monotonic();
  std::lock_guard lock(table_->mu);
  auto it = table_->last.find(phone);
  if (it != table_->last.end()) {
    const auto passed = now.saturating_since(it->second);
    // A gap of exactly 60 s is enough. After 59,500 ms the phone is told to wait 500 ms, and the
    // stored time stays as it was, so a refused try does not make the wait longer.
    if (passed < kReportGap) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kReportGap - passed);
      return Wait{static_cast<std::uint64_t>(left.count())};
    }
    // Hands back the time it replaces, which release() needs to undo the claim.
    return Reserved{std::exchange(it->second, now)};
  }
  table_->last.emplace(phone, now);
  return Reserved{std::nullopt};
}

// Puts the table back as it was before reserve(): the earlier time returns, or the entry goes if
// the phone had none. Without this a failed write would cost the phone its minute.
void DiagnosticsHandler::release(const DeviceId& phone,
                                 std::optional<qor_clock::MonoTime> previous) const {
  std::lock_guard lock(table_->mu);
  if (previous) {
    table_->last[phone] = *previous;
  } else {
    table_->last.erase(phone);
  }
}

std::expected<std::string, IndexError> DiagnosticsHandler::store(const DeviceId& phone,
                                                                 std::string_view text) const {
  // The folder is made on each store, so it may be missing at the start or be deleted between
  // reports.
  if (auto r = fs_.create_dir_all(folder_); !r) return std::unexpected(r.error());
  const std::string name = report_name(phone, clock_->wall_ms());
  if (auto w = fs_.write_new(folder_ / name, text); !w) return std::unexpected(w.error());

  // Pruning is best effort: a failure here loses no report.
  const std::string prefix = "phone-" + phone.short_text() + "-";
  // Holds the native file names for the later removal; the UTF-8 form made in the loop serves for
  // the comparisons alone.
  std::vector<std::string> reports;
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be read just ends the loop, and the
  // report already written still counts as stored.
  for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string entry = qor_text::to_valid_utf8(it->path().filename().native());
    if (!entry.starts_with(prefix)) continue;
    // A name in ".txt.tmp" does not end in ".txt", so a left-over temporary file is removed at
    // once and takes none of the ten places.
    if (entry.ends_with(".txt")) {
      reports.push_back(it->path().filename().native());
    } else if (entry.ends_with(".txt.tmp")) {
      (void)fs_.remove_file(it->path());
    }
  }
  std::sort(reports.begin(), reports.end());
  // The new report is in the list too. With 11 names the first one is removed; the test also keeps
  // the unsigned subtraction from wrapping when there are fewer than ten.
  if (reports.size() > kKeptReports) {
    for (std::size_t i = 0; i < reports.size() - kKeptReports; ++i) {
      (void)fs_.remove_file(folder_ / reports[i]);
    }
  }
  return name;
}

// The coroutine holds a reference to this handler, so the handler has to live until the session
// ends.
qor_async::asio::awaitable<void> DiagnosticsHandler::handle(Session session, qor_net::node::Node) {
  co_await serve(std::move(session), *this);
}

qor_async::asio::awaitable<void> serve(Session session, const DiagnosticsHandler& handler) {
  // Peer and name are taken out first, because each way out below moves the session away and then
  // returns.
  const auto peer = session.peer();
  const std::string who = peer.device.short_text();
  if (peer.admission == qor_net::session::Admission::Provisional) {
    co_await Session::fail(std::move(session), ErrorCode::membership_pending, "not a member yet");
    co_return;
  }
  if (peer.role_code != kRolePhone) {
    co_await Session::fail(std::move(session), ErrorCode::role_not_allowed,
                           "only a phone sends diagnostics");
    co_return;
  }

  std::size_t others = 0;
  std::optional<Map> report_map;
  while (!report_map) {
    // The result has three cases: an error, no message, or a map. The limit is passed anew on each
    // turn, and since a fourth unknown message ends the session, there are at most four waits of
    // 30 s.
    auto got = co_await session.recv_within(kReportWait, "diag_report");
    if (!got) {
      // Silence is an orderly end with code 0 and no log line; other receive errors are logged and
      // sent to the phone.
      if (got.error().kind() == qor_net::error::NetError::Kind::no_answer) {
        co_await Session::close(std::move(session), ErrorCode::from_code(0));
        co_return;
      }
      qor_applog::info(
          kLog, "a phone's diagnostics were not taken",
          {qor_applog::text("peer", who), qor_applog::text("error", got.error().message())});
      co_await Session::fail(std::move(session), got.error().wire_code(), got.error().message());
      co_return;
    }
    if (!*got) {
      co_await Session::close(std::move(session), ErrorCode::from_code(0));
      co_return;
    }
    const auto type = (*got)->get_uint(qor_cbor::Value(0u));
    if (!type) {
      co_await Session::fail(std::move(session), ErrorCode::malformed, "no message type");
      co_return;
    }
    if (*type == kind::bye) {
      co_await Session::close(std::move(session), ErrorCode::from_code(0));
      co_return;
    }
    if (*type == kind::diag_report) {
      report_map = std::move(**got);
      break;
    }
    // Three unknown messages are each answered with an error and the loop goes on; the fourth
    // makes the count 4 > 3 and ends the session.
    if (++others > kOtherMessages) {
      co_await Session::fail(std::move(session), ErrorCode::unknown_message, "no diag_report came");
      co_return;
    }
    (void)co_await session.send_error(ErrorCode::unknown_message, *type);
  }

  auto report = DiagReport::from_map(*report_map);
  if (!report) {
    switch (report.error()) {
      case ReportError::too_large:
        qor_applog::info(kLog, "a phone's diagnostics were refused: the text is too large",
                         {qor_applog::text("peer", who)});
        co_await Session::fail(std::move(session), ErrorCode::limit_exceeded,
                               "the text is over 1,000,000 bytes");
        break;
      case ReportError::no_text:
        co_await Session::fail(std::move(session), ErrorCode::malformed, "no text");
        break;
      case ReportError::empty:
        co_await Session::fail(std::move(session), ErrorCode::malformed, "the text is empty");
        break;
    }
    co_return;
  }

  // Reserved only after the text has passed its checks, so a malformed or oversized report does
  // not use up the minute.
  auto reserved = handler.reserve(peer.device);
  if (auto* wait = std::get_if<Wait>(&reserved)) {
    qor_applog::info(kLog, "a phone's diagnostics were refused: one report a minute",
                     {qor_applog::text("peer", who)});
    // Session::fail is given just a code and a text here, so the remaining wait and the refused
    // message type go out in an ErrorMsg before the close.
    qor_net::msg::ErrorMsg busy(ErrorCode::busy, true);
    busy.after_ms = wait->ms;
    busy.number = kind::diag_report;
    (void)co_await session.send(busy.to_map());
    co_await Session::close(std::move(session), ErrorCode::busy);
    co_return;
  }
  auto stored = handler.store(peer.device, report->text);
  if (!stored) {
    // The Wait case has returned above, so the variant holds a Reserved here and std::get cannot
    // throw.
    handler.release(peer.device, std::get<Reserved>(reserved).previous);
    qor_applog::warn(
        kLog, "a phone's diagnostics could not be saved",
        {qor_applog::text("peer", who), qor_applog::text("error", stored.error().message())});
    co_await Session::fail(std::move(session), ErrorCode::io_error, "could not write the file");
    co_return;
  }
  qor_applog::info(kLog, "a phone's diagnostics were saved: " + *stored,
                   {qor_applog::text("peer", who), qor_applog::num("bytes", report->text.size())});
  (void)co_await session.send(DiagSaved{report->text.size()}.to_map());
  (void)co_await session.recv_within(kByeWait, "bye");
  // Reached whatever the last receive brought: a bye, some other message, an error or 5 s of
  // silence. The report is on disk by then, so that result changes nothing.
  co_await Session::close(std::move(session), ErrorCode::from_code(0));
}

}  // namespace qor_transfer::diag
