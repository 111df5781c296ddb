/*
 * Runs the control side of one backup session. run_session finds the phone's person and waits for
 * the first message, then hands over to a Driver, which checks the session start, accepts it and
 * sends the recheck lists. After that the driver spawns accept_files and works through two sources
 * in one loop: messages from the phone, and file outcomes sent by the stream tasks over a channel.
 * Both kinds of task share the Shared state, while replies to the phone go out from the driver.
 * When the loop ends, the file streams are stopped before the session is logged and closed.
 */
#include "qor/transfer/backup/session.hpp"

#include <random>
#include <string>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/node/node.hpp"
#include "qor/transfer/backup/answers.hpp"
#include "qor/transfer/backup/notices.hpp"
#include "qor/transfer/backup/receive.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_transfer::backup {

namespace {

constexpr std::string_view kSessionLog = "qor_transfer::computer";
using qor_net::session::Session;
using Map = qor_cbor::Map;

// Outcomes wait here for the driver; a stream task never waits for room.
constexpr std::size_t kOutcomeRoom = std::size_t{1} << 20;

// Picks which source is named first in the driver's select. The generator belongs to the thread,
// so it needs no lock.
bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

std::vector<std::string> ids_of(const std::vector<msg::ManifestItem>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& i : items) ids.push_back(i.item_id);
  return ids;
}

std::vector<std::string> ids_of(const msg::HashReport& report) {
  std::vector<std::string> ids;
  ids.reserve(report.items.size());
  for (const auto& i : report.items) ids.push_back(i.item_id);
  return ids;
}

// The answer used for each item when a whole page or hash report could not be decided.
msg::AnswerItem no_room(const std::string& id) {
  msg::AnswerItem a;
  a.item_id = id;
  a.code = msg::AnswerCode::no_room;
  return a;
}

// Counts the items the phone has to send, for the log: send, resume and already_here give 2.
std::uint64_t needed(const std::vector<msg::AnswerItem>& answers) {
  std::uint64_t n = 0;
  for (const auto& a : answers) {
    if (a.code == msg::AnswerCode::send || a.code == msg::AnswerCode::resume) ++n;
  }
  return n;
}

// The one driver of a session from its acceptance on.
class Driver {
 public:
  Driver(BackupHandler handler, Session session, DeviceId phone, PersonId person)
      : handler_(std::move(handler)),
        session_(std::move(session)),
        phone_(phone),
        person_(person),
        short_(phone.short_text()) {}

  // May return before the session is accepted; report_ is then still empty and the observer hears
  // nothing of the session.
  asio::awaitable<void> run(std::optional<Map> first, qor_async::RwLock phone_lock);

 private:
  qor_applog::Field phone_field() const { return qor_applog::text("phone", short_); }

  // Each false: the control stream is gone and the session ends.
  asio::awaitable<bool> on_outcome(FileOutcome outcome);
  // A true result only means that the control stream still works. The loop must also check ended,
  // which session_end sets.
  asio::awaitable<bool> on_message(const Map& m, bool& ended);
  asio::awaitable<bool> on_page(const Map& m);
  asio::awaitable<bool> on_hashes(const Map& m);
  asio::awaitable<bool> on_file_done(const Map& m);
  asio::awaitable<void> on_end(const Map& m);
  // False when the message could not be sent, which ends the loop.
  asio::awaitable<bool> tell(const FileOutcome& outcome) {
    auto sent = co_await deliver(outcome, session_, *handler_.clock(), handler_.carrying());
    co_return sent.has_value();
  }
  std::uint64_t summary_count() const;

  BackupHandler handler_;
  Session session_;
  DeviceId phone_;
  PersonId person_;
  std::string short_;
  // Filled once the accept has been sent. If run returns early after that, destroying the driver
  // still emits the Closed event.
  std::optional<SessionReport> report_;
  std::shared_ptr<Shared> shared_;
  std::optional<OutcomeReceiver> outcomes_;
  // Stays as it is unless on_end gets through to its last line.
  std::string ended_ = "the connection ended";
};

asio::awaitable<void> Driver::run(std::optional<Map> first, qor_async::RwLock phone_lock) {
  const auto& clock = handler_.clock();
  const auto& library = handler_.library();
  const bool carrying = handler_.carrying();

  // 4. The first message must be a session start.
  std::optional<msg::SessionStart> start;
  // An absent message, another type and an unreadable start all leave start empty and share the
  // malformed answer below.
  if (first) {
    const auto type = msg::message_type(*first);
    if (type && *type == msg::kind::session_start) {
      if (auto s = msg::SessionStart::from_map(*first)) start = std::move(*s);
    }
  }
  if (!start) {
    (void)co_await session_.send_error(ErrorCode::malformed, msg::kind::session_start);
    co_await Session::close(std::move(session_), ErrorCode::malformed);
    co_return;
  }

  // 5. A computer starting over takes no carried photos.
  if (carrying && library.carry_intake_closed()) {
    qor_applog::info(kSessionLog, "carry session refused: this computer is starting over",
                     {phone_field()});
    // Built by hand and not through send_error, because it also tells the phone how long to wait
    // before trying again.
    qor_net::msg::ErrorMsg busy(ErrorCode::busy, true);
    busy.message = "this computer is starting over";
    busy.after_ms = kCarryRetryMs;
    busy.number = msg::kind::session_start;
    (void)co_await session_.send(busy.to_map());
    co_await Session::close(std::move(session_), ErrorCode::busy);
    co_return;
  }

  // 6-7. The catalogue epoch and the room on the library's disk.
  // Named first: g++ 12 destroys a lambda temporary made inside a co_await
  // expression twice.
  auto read_facts = [library] {
    // Both calls run on a blocking worker, so the session's executor stays free. The lambda has
    // its own copy of library and does not depend on this frame.
    return std::pair(library.catalogue_epoch(), library.disk_status());
  };
  auto facts = co_await qor_async::run_blocking(std::move(read_facts));
  // The epoch is required and its absence ends the session. The disk status is not: without it the
  // accept goes out with room unset.
  if (!facts || !facts->first) {
    co_await Session::fail(std::move(session_), ErrorCode::internal, "catalogue_epoch");
    co_return;
  }

  // 8. The accept.
  msg::SessionAccept accept;
  accept.session_kind = carrying ? msg::SessionAccept::carry : msg::SessionAccept::backup;
  if (facts->second) accept.room = facts->second->room;
  accept.person = person_;
  accept.catalogue_epoch = *facts->first;
  if (!co_await session_.send(accept.to_map())) co_return;

  // 9. The report, the start and the connection kept for the end.
  report_.emplace(handler_.observer(), phone_, start->expected_items);
  // The constructor has already emitted Opened; this call stores the expected totals and emits the
  // first Progress.
  report_->expect(start->expected_items, start->expected_bytes);
  const auto started = clock->monotonic();
  const qor_quic::Connection conn = session_.connection();
  qor_applog::info(kSessionLog, "backup session started", {phone_field()});

  // 10. The file streams of an earlier session of this phone let go first.
  { auto turn = co_await phone_lock.write_for(clock, kPhoneTurn); }

  // 11. What the library misses or deleted of this phone's photos.
  if (!carrying) {
    // A local copy lets the lambda do without this on the worker thread.
    const DeviceId phone = phone_;
    auto read_lists = [library, phone] {
      auto l = library.recheck_lists(phone);
      // A failed look-up counts as empty lists, so the session goes on without the recheck's
      // contents.
      return l ? std::move(*l) : qor_library::core::RecheckLists{};
    };
    auto lists = co_await qor_async::run_blocking(std::move(read_lists));
    const auto messages = lists ? lists->messages(msg::kRecheckPerList)
                                : qor_library::core::RecheckLists{}.messages(msg::kRecheckPerList);
    for (const auto& m : messages) {
      const Map recheck = msg::Recheck{m.missing, m.deleted, m.more}.to_map();
      // Returning here skips the closing steps at the end of run, which is possible because no
      // file stream has been accepted yet.
      if (!co_await session_.send(recheck)) co_return;
    }
  }

  // 12. The shared state and the file streams.
  shared_ = std::make_shared<Shared>(library, clock, phone_, person_, handler_.transfers(),
                                     handler_.carry());
  // Set before accept_files is spawned, because the stream tasks read it without a lock.
  shared_->file_stall = handler_.file_stall();
  // Stream tasks use try_send, which does not wait, so the queue has to be large enough that
  // outcomes are not turned away.
  auto [tx, rx] = qor_async::mpsc::channel<FileOutcome>(kOutcomeRoom);
  outcomes_.emplace(std::move(rx));
  qor_async::Notify stop;
  const auto ex = co_await asio::this_coro::executor;
  // The sender is moved in and no copy stays here. Otherwise outcomes_ would never report its end
  // after the file streams have gone.
  auto files = qor_async::spawn(ex, accept_files(conn, shared_, std::move(tx), stop, phone_lock));

  // Running: messages and outcomes, neither starving the other.
  for (;;) {
    using Next = std::variant<std::expected<std::optional<Map>, qor_net::error::NetError>,
                              std::optional<FileOutcome>>;
    // Whichever order the coin chose, index 0 is a message and index 1 an outcome, so the code
    // below need not know the order.
    Next next;
    if (coin()) {
      auto r = co_await qor_async::select(session_.recv(), outcomes_->recv());
      if (r.index() == 0) {
        next.emplace<0>(std::get<0>(std::move(r)));
      } else {
        next.emplace<1>(std::get<1>(std::move(r)));
      }
    } else {
      auto r = co_await qor_async::select(outcomes_->recv(), session_.recv());
      if (r.index() == 0) {
        next.emplace<1>(std::get<0>(std::move(r)));
      } else {
        next.emplace<0>(std::get<1>(std::move(r)));
      }
    }
    if (next.index() == 1) {
      auto& o = std::get<1>(next);
      // The stream task keeps a sender until it stops: none is left only
      // when the file streams ended, and then messages alone remain.
      if (!o) {
        // The ended channel would answer at once with nothing, so this pass waits for a message
        // alone.
        auto msg_in = co_await session_.recv();
        if (!msg_in || !*msg_in) break;
        bool ended = false;
        if (!co_await on_message(**msg_in, ended) || ended) break;
        continue;
      }
      if (!co_await on_outcome(std::move(*o))) break;
      continue;
    }
    auto& in = std::get<0>(next);
    // A receive error and an orderly end of the control stream are treated alike, and ended_ keeps
    // its initial text.
    if (!in || !*in) break;
    bool ended = false;
    if (!co_await on_message(**in, ended) || ended) break;
  }

  // The end: the file streams stopped, the counts logged, the session closed.
  stop.notify_one();
  // The wait is bounded so that a disk job that hangs cannot keep the session from being reported
  // as ended.
  auto joined = co_await qor_async::timeout(clock, kStopReceives, files.join());
  if (!joined) {
    qor_applog::warn(kSessionLog,
                     "the receives of an ended backup session did not stop in time; the session "
                     "is reported as ended",
                     {phone_field()});
    // The task goes on by itself. It has its own share of the Shared state, so the reset below
    // does not take that away.
    files.detach();
  }
  std::uint64_t done_without_bytes = 0;
  std::uint64_t bytes_without_done = 0;
  // Only tried, since a receive that did not stop may still hold the table. In that case both
  // counts are logged as 0. Otherwise they show files of which just one half arrived.
  if (auto table = shared_->pending_mu.try_lock()) {
    for (const auto& [id, p] : shared_->pending) {
      if (std::holds_alternative<Pending::DoneWaiting>(p.value)) ++done_without_bytes;
      if (std::holds_alternative<Pending::BodyWaiting>(p.value)) ++bytes_without_done;
    }
  }
  shared_.reset();
  // Read before this side closes the session, so the log does not show our own close as the
  // reason.
  const auto reason = conn.close_reason();
  qor_applog::info(kSessionLog, "backup session ended",
                   {phone_field(), qor_applog::num("stored", report_->stored()),
                    qor_applog::num("already_there", report_->already_there()),
                    qor_applog::num("failed", report_->failed()),
                    qor_applog::num("ms", clock->monotonic().millis_since(started)),
                    qor_applog::text("ended", ended_),
                    qor_applog::text("closed", reason ? reason->text() : std::string()),
                    qor_applog::num("lost_packets", conn.stats().lost_packets),
                    qor_applog::num("done_without_bytes", done_without_bytes),
                    qor_applog::num("bytes_without_done", bytes_without_done)});
  co_await Session::close(std::move(session_), ErrorCode::from_code(0));
  // Emits Closed, after the control session has been closed.
  report_.reset();
}

asio::awaitable<bool> Driver::on_outcome(FileOutcome outcome) {
  if (const auto* r = std::get_if<FileOutcome::Refused>(&outcome.value)) {
    qor_applog::info(
        kSessionLog, "a file was refused",
        {phone_field(), qor_applog::num("kind", r->part), qor_applog::text("code", r->code.name()),
         qor_applog::num("retry", r->retry)});
  }
  co_await forget_done_of_failed(*shared_, outcome);
  // Counted before the phone is told, so a file that was stored still appears in the report when
  // the control stream is already gone.
  report_->count(outcome);
  co_return co_await tell(outcome);
}

// Dispatches one message by its type. A malformed or unknown message does not end the session by
// itself; only a failed send or session_end does.
asio::awaitable<bool> Driver::on_message(const Map& m, bool& ended) {
  const auto type = msg::message_type(m);
  if (!type) co_return true;  // no type: dropped without an answer
  switch (*type) {
    case msg::kind::phone_stats: {
      // Statistics that cannot be read are dropped without an answer, unlike the malformed
      // messages that the phone expects a reply to.
      if (auto stats = msg::PhoneStats::from_map(m)) report_->stats(*stats);
      co_return true;
    }
    case msg::kind::ignored_19: co_return true;
    case msg::kind::manifest_page: co_return co_await on_page(m);
    case msg::kind::hash_report: co_return co_await on_hashes(m);
    case msg::kind::file_done: co_return co_await on_file_done(m);
    case msg::kind::session_end:
      co_await on_end(m);
      ended = true;
      co_return true;
    default: break;
  }
  auto sent = co_await session_.send_error(ErrorCode::unknown_message, *type);
  co_return sent.has_value();
}

asio::awaitable<bool> Driver::on_page(const Map& m) {
  auto page = msg::ManifestPage::from_map(m);
  if (!page) {
    auto sent = co_await session_.send_error(ErrorCode::malformed, msg::kind::manifest_page);
    co_return sent.has_value();
  }
  // Copied before the items are moved below. The ids are needed again when the decision fails, and
  // for the log.
  const auto ids = ids_of(page->items);
  co_await settle_running(*shared_, ids);
  auto shared = shared_;
  // Shared and constant, so the worker job can keep the items without a copy even if this
  // coroutine's frame goes first.
  auto items = std::make_shared<const std::vector<msg::ManifestItem>>(std::move(page->items));
  auto decide = [shared, items] { return decide_page(*shared, *items); };
  auto decided = co_await qor_async::run_blocking(std::move(decide));
  std::vector<msg::AnswerItem> answers;
  if (decided) {
    answers = std::move(*decided);
  } else {
    // The library's answer failed as a whole: every item is told "no room",
    // as a failed decision is for one item.
    for (const auto& id : ids) answers.push_back(no_room(id));
  }
  qor_applog::info(kSessionLog, "a page of the phone's photo list answered",
                   {phone_field(), qor_applog::num("offered", ids.size()),
                    qor_applog::num("needed", needed(answers))});
  // Must come before the reply is built, because the answers are moved into it.
  report_->answered(answers);
  const Map reply = msg::ManifestAnswer{page->page, std::move(answers)}.to_map();
  co_return (co_await session_.send(reply)).has_value();
}

// Takes the same path as on_page: ids saved, running files settled, the decision made on a worker,
// and no_room for every item if that fails.
asio::awaitable<bool> Driver::on_hashes(const Map& m) {
  auto report = msg::HashReport::from_map(m);
  if (!report) {
    auto sent = co_await session_.send_error(ErrorCode::malformed, msg::kind::hash_report);
    co_return sent.has_value();
  }
  const auto ids = ids_of(*report);
  co_await settle_running(*shared_, ids);
  auto shared = shared_;
  auto held = std::make_shared<const msg::HashReport>(std::move(*report));
  auto decide = [shared, held] { return decide_hashes(*shared, *held); };
  auto decided = co_await qor_async::run_blocking(std::move(decide));
  std::vector<msg::AnswerItem> answers;
  if (decided) {
    answers = std::move(*decided);
  } else {
    for (const auto& id : ids) answers.push_back(no_room(id));
  }
  report_->answered(answers);
  // A hash report has no page number of its own, so the answer carries 0.
  const Map reply = msg::ManifestAnswer{0, std::move(answers)}.to_map();
  co_return (co_await session_.send(reply)).has_value();
}

// A file_done is answered at once if its kind is unknown, if the file was refused before, or if
// its outcome is ready. Otherwise the answer comes later through outcomes_.
asio::awaitable<bool> Driver::on_file_done(const Map& m) {
  auto read = msg::FileDone::from_map(m);
  if (!read) {
    auto sent = co_await session_.send_error(ErrorCode::malformed, msg::kind::file_done);
    co_return sent.has_value();
  }
  const msg::FileDone done = std::move(*read);
  // 1. Parts no file_done of this protocol names.
  if (done.part != msg::part_kind::original && done.part != msg::part_kind::preview_1600) {
    const FileOutcome no{FileOutcome::Refused{ErrorCode::feature_missing, done.item_id, done.part,
                                              msg::retry::never}};
    // Told to the phone but not counted as a failed file.
    co_return co_await tell(no);
  }
  // 2. Refused before: told again, counted once.
  if (auto again = co_await refused_before(*shared_, done)) co_return co_await tell(*again);
  // 3-4. Paired with its body, or waiting for it.
  auto outcome = co_await complete_done(shared_, done);
  // No outcome yet, so nothing is sent now. When the body arrives, complete_body finds the waiting
  // file_done and sends the outcome through the channel.
  if (!outcome) co_return true;
  report_->count(*outcome);
  co_return co_await tell(*outcome);
}

// Reads the library and therefore runs on a blocking worker from on_end. A carry session counts
// the carried photos of this phone, a backup session the matching photos in the index.
std::uint64_t Driver::summary_count() const {
  const auto& library = handler_.library();
  if (handler_.carrying()) {
    std::uint64_t n = 0;
    for (const auto& c : library.carried()) {
      if (c.device == phone_) ++n;
    }
    return n;
  }
  const DeviceId phone = phone_;
  auto hashes = library.with_index([&phone](qor_library::index::Index& i) {
    return i.photos_with_status_from(1, std::span<const DeviceId>(&phone, 1));
  });
  // An index that cannot be read gives a count of 0, so the summary is still sent.
  return hashes ? hashes->size() : 0;
}

asio::awaitable<void> Driver::on_end(const Map& m) {
  // Files still owed an answer come before the summary. If this fails, no summary is sent and
  // ended_ keeps saying that the connection ended.
  if (!co_await settle_owed(*shared_, *outcomes_, *report_, session_)) co_return;
  // Only a readable session_end that says it is complete sets this, and only then does Closed
  // carry the number still to copy.
  if (auto end = msg::SessionEnd::from_map(m); end && end->complete()) report_->set_complete();
  auto self = this;
  auto counting = [self] { return self->summary_count(); };
  auto count = co_await qor_async::run_blocking(std::move(counting));
  // The count is 0 when the worker gave no result; the phone gets a summary in either case.
  const Map summary = msg::SessionSummary{count ? *count : 0, handler_.clock()->wall_ms()}.to_map();
  (void)co_await session_.send(summary);
  ended_ = "the phone ended it";
}

}  // namespace

asio::awaitable<void> run_session(BackupHandler handler, Session session,
                                  qor_net::shared::SharedRecord record) {
  const DeviceId phone = session.peer().device;
  const std::string short_id = phone.short_text();
  // 1. The phone's lock, made on its first session.
  qor_async::RwLock phone_lock = handler.phone_lock(phone);

  // 2. The phone's person.
  std::optional<PersonId> person;
  {
    // The record's lock lives only in this block, so it is not held across the waits below.
    auto r = record.lock();
    person = r->state().device_person(phone);
  }
  if (!person) {
    co_await Session::fail(std::move(session), ErrorCode::internal,
                           "the phone has no person in the family record");
    co_return;
  }

  // 3. The first message.
  auto first = co_await session.recv_within(kFirstMessage, "session_start");
  // An error, an ended stream and a phone that stayed silent too long all end here, without an
  // error message to the phone.
  if (!first || !*first) {
    qor_applog::info(kSessionLog, "backup session dropped: no first message from the phone in time",
                     {qor_applog::text("phone", short_id)});
    co_return;
  }

  // The driver lives in this coroutine's frame, which waits for run to finish, so the uses of this
  // inside run stay valid.
  Driver driver(std::move(handler), std::move(session), phone, *person);
  co_await driver.run(std::move(**first), std::move(phone_lock));
}

asio::awaitable<void> BackupHandler::handle(qor_net::session::Session session,
                                            qor_net::node::Node node) {
  // The session works on its own copy, so it does not depend on the original handler once it is
  // running.
  BackupHandler self = *this;
  auto record = node.ctx()->record;
  co_await run_session(std::move(self), std::move(session), std::move(record));
}

}  // namespace qor_transfer::backup
