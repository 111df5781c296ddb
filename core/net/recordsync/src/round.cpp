// The conversation itself: the first round, storing what the peer sends,
// the live phase with its pushes, and the two other ends.

#include "qor/net/recordsync/exchange.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/record/family/store/tag.hpp"

namespace qor_net::recordsync {

namespace asio = qor_async::asio;
using codes::ErrorCode;
using qor_cbor::Bytes;

namespace {

std::string check_text(std::uint64_t check) { return "S" + std::to_string(check); }

// A storage failure's text up to its first colon: what failed, without
// the paths and system texts after it.
std::string_view before_colon(std::string_view text) {
  // Without a colon, find gives npos and the minimum is the whole size, so the text comes back
  // unchanged. The result is a view into the argument and must not outlive it.
  return text.substr(0, std::min(text.find(':'), text.size()));
}

}  // namespace

// ---- the first round ----

struct RecordExchange::RoundState {
  msg::Digest ours{};
  bool summary_received = false;
  bool synced_sent = false;
  bool peer_synced = false;
  // A count and not a flag: one log can stand in both the membership Want and the tags Want, and
  // each range is closed by its own message.
  std::map<DeviceId, std::uint64_t> pending;  // ranges asked and not yet answered
  // Tag ranges are not noted here. After a gap, handle() steps further back from this start.
  std::map<DeviceId, std::uint64_t> asked;    // where each log was last asked from
};

asio::awaitable<std::expected<void, NetError>> RecordExchange::first_round() {
  co_return co_await round(std::nullopt);
}

asio::awaitable<std::expected<void, NetError>> RecordExchange::first_round_after(
    msg::Summary given) {
  co_return co_await round(std::move(given));
}

// Sends our summary first, then handles messages until both sides have said synced. Needing both
// keeps the loop answering the peer's Wants after our own are met. A given Summary is handled as
// if it were the first message received.
asio::awaitable<std::expected<void, NetError>> RecordExchange::round(
    std::optional<msg::Summary> given) {
  // Held entries are tried again before the summary is read, so that whatever gets stored now is
  // already counted in the lines the peer sees.
  report_.received.add(record_.recheck_held(clock_->wall_ms()));
  auto [lines, kind] = record_.read([](const FamilyRecord& r) {
    return std::pair(summary_logs(r), r.identity().phone_mode ? msg::Summary::kind_own_log
                                                              : msg::Summary::kind_all_logs);
  });
  const auto ours = msg::Summary::make(std::move(lines), kind);
  if (auto sent = co_await port_->send(ours.to_map()); !sent) co_return sent;

  RoundState st;
  st.ours = ours.digest;
  std::optional<msg::RecordMsg> first;
  if (given) first = msg::RecordMsg{std::move(*given)};
  for (;;) {
    if (st.synced_sent && st.peer_synced) co_return std::expected<void, NetError>{};
    msg::RecordMsg message;
    if (first) {
      message = std::move(*first);
      first.reset();
    } else {
      // The limit holds for each wait alone; a round of many messages may take longer than
      // kMessageWait.
      auto got = co_await port_->recv_within(kMessageWait, "record exchange");
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (!*got) {
        co_return std::unexpected(NetError::unexpected("the record stream ended before synced"));
      }
      auto decoded = co_await decode(**got);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      // The peer has already been told of the bad message by decode(), so the round goes on with
      // the next one.
      if (!*decoded) continue;
      message = std::move(**decoded);
    }
    if (auto handled = co_await handle(st, std::move(message)); !handled) co_return handled;
    // Tested after each message, since the one just handled may be the Summary or the last closing
    // Entries. With equal digests nothing is pending and synced goes out straight after the
    // Summary.
    if (st.summary_received && st.pending.empty() && !st.synced_sent) {
      if (auto sent = co_await port_->send(msg::synced_map()); !sent) co_return sent;
      st.synced_sent = true;
    }
  }
}

// An error returned from here ends the round: a failed send, a fatal Error or a Bye. Messages that
// are only logged or ignored return Ok, and the loop carries on.
asio::awaitable<std::expected<void, NetError>> RecordExchange::handle(RoundState& st,
                                                                      msg::RecordMsg message) {
  using Ok = std::expected<void, NetError>;
  const std::string peer_text = peer().short_text();

  if (auto* summary = std::get_if<msg::Summary>(&message.msg)) {
    // Handling another Summary would send the Wants again and raise the pending counts for ranges
    // already asked.
    if (st.summary_received) {
      qor_applog::warn(kTarget, "a second summary ignored", {qor_applog::text("peer", peer_text)});
      co_return Ok{};
    }
    st.summary_received = true;
    // Outlives the round: push() reads it to choose between whole entries and tags for this peer.
    peer_record_kind_ = summary->record_kind;
    auto asks = wants(*summary);
    if (summary->digest == st.ours) {
      report_.already_equal = true;
      co_return Ok{};
    }
    for (const auto& want : asks) {
      for (const auto& range : want.ranges) {
        ++st.pending[range.log];
        if (!want.mark_ends) st.asked[range.log] = range.from;
      }
      if (auto sent = co_await port_->send(want.to_map()); !sent) co_return sent;
    }
    co_return Ok{};
  }
  if (auto* want = std::get_if<msg::Want>(&message.msg)) co_return co_await answer(*want);
  if (auto* entries = std::get_if<msg::Entries>(&message.msg)) {
    auto gap = co_await take(*entries);
    if (!gap) co_return std::unexpected(std::move(gap.error()));
    const DeviceId& log = entries->log;
    if (gap->in_log) {
      // Each gap moves the start back by kLookBack from where the log was last asked. Were
      // kLookBack 10, a log asked from 25 would be asked again from 15, then 5, then 1; there f
      // equals b and the asking stops.
      const auto asked = st.asked.find(log);
      const std::uint64_t b = asked != st.asked.end() ? asked->second : gap->seq;
      const std::uint64_t f = b > kLookBack ? b - kLookBack : 1;
      if (f < b) {
        msg::Want again{{msg::WantRange{log, f, std::nullopt}}, membership_only_for(log), false};
        if (auto sent = co_await port_->send(again.to_map()); !sent) co_return sent;
        // The repeat is counted before the closing test below. If this message also ends the old
        // range, the count goes from 1 to 2 and back to 1, so the log stays pending and synced is
        // not sent too early.
        ++st.pending[log];
        st.asked[log] = f;
      }
    }
    if (!entries->more) {
      // Entries for a log with nothing pending have been stored by take() all the same; they only
      // leave the counts alone.
      if (auto p = st.pending.find(log); p != st.pending.end()) {
        if (p->second > 0) --p->second;
        if (p->second == 0) st.pending.erase(p);
      }
    }
    co_return Ok{};
  }
  if (auto* reject = std::get_if<msg::Reject>(&message.msg)) {
    qor_applog::warn(kTarget, "the peer rejected an entry",
                     {qor_applog::text("peer", peer_text),
                      qor_applog::text("log", reject->author.short_text())});
    report_.rejected_by_peer.push_back({reject->author, reject->seq, reject->check});
    co_return Ok{};
  }
  if (std::holds_alternative<msg::Synced>(message.msg)) {
    st.peer_synced = true;
    co_return Ok{};
  }
  if (auto* e = std::get_if<msg::ErrorMsg>(&message.msg)) {
    if (e->fatal) co_return std::unexpected(NetError::refused(*e));
    qor_applog::warn(kTarget, "error from the peer",
                     {qor_applog::text("peer", peer_text),
                      qor_applog::text("code", std::string(e->code.name()))});
    co_return Ok{};
  }
  if (auto* bye = std::get_if<msg::Bye>(&message.msg)) {
    co_return std::unexpected(NetError::peer_closed(bye->code));
  }
  // Hello or Welcome: they open a session and have no place in it.
  co_return co_await port_->send_error(ErrorCode::malformed, std::nullopt);
}

// ---- storing, decoding ----

asio::awaitable<std::expected<Gap, NetError>> RecordExchange::take(const msg::Entries& entries) {
  const std::uint64_t now = clock_->wall_ms();
  const DeviceId& log = entries.log;
  // This one report drives most of what follows: a rejection is sent to the peer and a gap goes
  // back to the caller. A storage error is logged and does not end the exchange.
  const auto got = record_.receive(log, entries.entries, peer(), now);
  report_.received.add(got);

  if (!entries.tags.empty()) {
    std::vector<qor_record::store::Tag> tags;
    tags.reserve(entries.tags.size());
    for (const auto& wire : entries.tags) {
      if (auto tag = qor_record::store::Tag::from_wire(wire)) tags.push_back(*tag);
    }
    if (!tags.empty()) record_.receive_tags(log, tags, now);
  }
  if (entries.range_end) {
    const std::uint64_t end = *entries.range_end;
    // The summary is read again inside the update, after the entries above were stored. With 5
    // entries held, an end of 5 or more marks the log; an end of 4 does not, and a later wants()
    // asks for its tags again. A log not held at all is marked too.
    record_.update([&](FamilyRecord& r) {
      const auto lines = r.summary();
      const auto line = std::ranges::find(lines, log, &qor_record::record::LogSummary::log);
      if (line == lines.end() || line->seq <= end) r.mark_tags_checked(log);
    });
  }

  const std::string peer_text = peer().short_text();
  if (got.error) {
    qor_applog::warn(kTarget, "the record could not store received entries",
                     {qor_applog::text("peer", peer_text),
                      qor_applog::text("error", before_colon(got.error->text()))});
  }
  if (got.first_rejection) {
    // One Reject at most goes out for each Entries message, for the first refusal. A refusal
    // without a sequence number is sent with 0.
    const auto& refused = *got.first_rejection;
    const Refusal r{refused.author, refused.seq.value_or(0),
                    static_cast<std::uint64_t>(refused.check)};
    qor_applog::warn(
        kTarget, "entry rejected",
        {qor_applog::text("peer", peer_text), qor_applog::text("log", r.log.short_text()),
         qor_applog::text("check", check_text(r.check)), qor_applog::num("seq", r.seq)});
    const msg::Reject reject{r.log, r.seq, r.check};
    if (auto sent = co_await port_->send(reject.to_map()); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
    report_.rejected_here.push_back(r);
  }
  if (got.log_full) {
    qor_applog::warn(kTarget, "the author's log reached its limit",
                     {qor_applog::text("author", got.log_full->short_text())});
  }
  Gap gap;
  // A gap in a log other than the message's own is not passed on, because handle() asks again
  // under the message's log.
  if (got.unchained && got.unchained->first == log) gap = Gap{true, got.unchained->second};
  co_return gap;
}

// Has three outcomes: a message; nullopt for one that could not be read and was answered with an
// error; and a failure only when that answer could not be sent.
asio::awaitable<std::expected<std::optional<msg::RecordMsg>, NetError>> RecordExchange::decode(
    const qor_cbor::Map& map) {
  using Out = std::expected<std::optional<msg::RecordMsg>, NetError>;
  auto decoded = msg::RecordMsg::decode(map);
  if (decoded) co_return Out{std::move(*decoded)};
  const msg::MsgError& fault = decoded.error();
  std::expected<void, NetError> told;
  if (fault.kind() == msg::MsgError::Kind::unknown_type) {
    told = co_await port_->send_error(ErrorCode::unknown_message, fault.number());
  } else {
    qor_applog::warn(kTarget, "malformed record message",
                     {qor_applog::text("peer", peer().short_text()),
                      qor_applog::text("error", fault.message())});
    told = co_await port_->send_error(ErrorCode::malformed, std::nullopt);
  }
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return Out{std::nullopt};
}

// ---- live pushes ----

asio::awaitable<std::expected<void, NetError>> RecordExchange::push(
    const shared::NewEntriesItem& item) {
  using Ok = std::expected<void, NetError>;
  // What came from this peer is not sent back to it.
  if (!item || item->from == peer()) co_return Ok{};
  const bool peer_membership_only = peer_record_kind_ == msg::Summary::kind_own_log;
  // The pointers lead into item->entries. They stay valid because run_live keeps the event, and
  // with it the item, until the push has returned.
  std::map<DeviceId, std::vector<const qor_record::entry::Entry*>> entries;
  std::map<DeviceId, std::vector<Bytes>> tags;
  for (const auto& e : item->entries) {
    if (peer_membership_only) {
      // A peer of the own-log kind gets nothing of its own log here, neither entry nor tag. From
      // other logs it gets membership entries whole and the rest as tags.
      if (e.author() == peer()) continue;
      if (!family::is_membership_type(e.type())) {
        const auto wire = qor_record::store::Tag::of(e).to_wire();
        tags[e.author()].emplace_back(wire.begin(), wire.end());
        continue;
      }
    }
    entries[e.author()].push_back(&e);
  }
  // Picked out before any tags are moved away. These logs have no entry batch to close them, so
  // their chunks are sent with `more` false.
  std::vector<DeviceId> tags_alone;
  for (const auto& [log, list] : tags) {
    if (!entries.contains(log)) tags_alone.push_back(log);
  }
  for (auto& [log, list] : entries) {
    // Sent by rising sequence number, whatever order the news had, so that each entry can follow
    // the one before it in its log.
    std::ranges::stable_sort(list, {}, &qor_record::entry::Entry::seq);
    std::vector<EntryBytes> bytes;
    bytes.reserve(list.size());
    for (const auto* e : list) bytes.push_back(e->shared_bytes());
    report_.pushed += list.size();
    std::vector<Bytes> its_tags;
    if (auto t = tags.find(log); t != tags.end()) its_tags = std::move(t->second);
    auto sent = co_await send_entries_and_tags(std::move(bytes), std::move(its_tags), log);
    if (!sent) co_return sent;
  }
  for (const auto& log : tags_alone) {
    auto sent = co_await send_tag_chunks(log, std::move(tags[log]), false);
    if (!sent) co_return sent;
  }
  co_return Ok{};
}

namespace {

// One event of the live phase, whichever source it came from.
struct NewsEvent {
  std::expected<shared::NewEntriesItem, qor_async::Error> item;
};
struct PeerEvent {
  MessagePort::Received message;
};
struct IdleEvent {};
using LiveEvent = std::variant<NewsEvent, PeerEvent, IdleEvent>;

// (g++ 12 destroys a co_await's result twice inside a braced initialiser:
// each result is taken into a variable first.)
asio::awaitable<LiveEvent> next_news(qor_async::broadcast::Receiver<shared::NewEntriesItem>& rx) {
  auto item = co_await rx.recv();
  co_return LiveEvent{NewsEvent{std::move(item)}};
}
asio::awaitable<LiveEvent> next_message(MessagePort& port) {
  auto message = co_await port.recv();
  co_return LiveEvent{PeerEvent{std::move(message)}};
}
asio::awaitable<LiveEvent> idle_for(qor_clock::SharedClock clock, std::chrono::nanoseconds d) {
  co_await qor_async::sleep(std::move(clock), d);
  co_return LiveEvent{IdleEvent{}};
}

// The three sources raced in an order drawn anew at each turn, so that a
// busy one cannot keep the others waiting for ever.
asio::awaitable<LiveEvent> first_event(qor_async::broadcast::Receiver<shared::NewEntriesItem>& rx,
                                       MessagePort& port, qor_clock::SharedClock clock,
                                       std::chrono::nanoseconds idle) {
  // One generator for each thread, seeded once, so that drawing an order needs no lock.
  thread_local std::minstd_rand draw{std::random_device{}()};
  std::array<std::size_t, 3> order{0, 1, 2};
  std::shuffle(order.begin(), order.end(), draw);
  // Made here, in this frame, and moved into the race.
  std::array<asio::awaitable<LiveEvent>, 3> sources{next_news(rx), next_message(port),
                                                    idle_for(std::move(clock), idle)};
  auto won = co_await qor_async::select(std::move(sources[order[0]]), std::move(sources[order[1]]),
                                        std::move(sources[order[2]]));
  // The race tells the winner by its place in the shuffled order. Each place holds a LiveEvent
  // that names its own source, so the shuffle need not be undone.
  co_return std::visit([](auto& e) { return std::move(e); }, won);
}

}  // namespace

// Takes the exchange by value: this frame then owns it for as long as run_live is working on its
// members.
asio::awaitable<RecordSyncReport> RecordExchange::live(RecordExchange exchange,
                                                       std::chrono::nanoseconds idle) {
  co_return co_await exchange.run_live(idle);
}

asio::awaitable<RecordSyncReport> RecordExchange::run_live(std::chrono::nanoseconds idle) {
  std::optional<NetError> failed;
  // Set when this side ends the conversation, after the idle time or when the news channel has
  // ended. After a Bye, the end of the peer's stream or a failure, no close is sent from here.
  bool close_here = false;
  const std::string peer_text = peer().short_text();
  for (;;) {
    // The idle wait starts anew at each turn, so it wins only after a full `idle` with neither
    // news nor a message.
    LiveEvent event = co_await first_event(news_, *port_, clock_, idle);
    if (std::holds_alternative<IdleEvent>(event)) {
      close_here = true;
      break;
    }
    if (auto* news = std::get_if<NewsEvent>(&event)) {
      if (news->item) {
        auto pushed = co_await push(*news->item);
        if (!pushed) {
          failed = std::move(pushed.error());
          break;
        }
      } else if (news->item.error().kind() == qor_async::Error::Kind::lagged) {
        qor_applog::warn(kTarget, "live pushes missed; the next exchange brings them",
                         {qor_applog::text("peer", peer_text)});
      } else {
        close_here = true;
        break;
      }
      continue;
    }
    auto& got = std::get<PeerEvent>(event).message;
    if (!got) {
      failed = std::move(got.error());
      break;
    }
    if (!*got) break;  // the peer's stream ended
    auto decoded = co_await decode(**got);
    if (!decoded) {
      failed = std::move(decoded.error());
      break;
    }
    if (!*decoded) continue;
    auto& message = (*decoded)->msg;
    // Starts as success, so messages without a branch below, such as a Summary, a Synced or a
    // non-fatal Error, are passed over and the loop goes on.
    std::expected<void, NetError> done;
    if (auto* entries = std::get_if<msg::Entries>(&message)) {
      ++report_.live_batches;
      // Only a failure is looked at. Unlike in the first round, a gap found here leads to no new
      // Want.
      auto taken = co_await take(*entries);
      if (!taken) done = std::unexpected(std::move(taken.error()));
    } else if (auto* want = std::get_if<msg::Want>(&message)) {
      done = co_await answer(*want);
    } else if (auto* reject = std::get_if<msg::Reject>(&message)) {
      report_.rejected_by_peer.push_back({reject->author, reject->seq, reject->check});
    } else if (auto* e = std::get_if<msg::ErrorMsg>(&message); e && e->fatal) {
      done = std::unexpected(NetError::refused(*e));
    } else if (std::holds_alternative<msg::Bye>(message)) {
      break;
    }
    if (!done) {
      failed = std::move(done.error());
      break;
    }
  }
  if (close_here) co_await port_->close(ErrorCode::from_code(0));
  if (failed) {
    qor_applog::warn(
        kTarget, "record connection ended",
        {qor_applog::text("peer", peer_text), qor_applog::text("error", failed->message())});
  }
  co_return std::move(report_);
}

// ---- the other ends ----

asio::awaitable<RecordSyncReport> RecordExchange::finish(RecordExchange exchange) {
  // Ends the exchange without a live phase: the port is closed with code 0, and the report holds
  // what was counted up to here.
  co_await exchange.port_->close(ErrorCode::from_code(0));
  co_return std::move(exchange.report_);
}

asio::awaitable<RecordSyncReport> RecordExchange::fail(RecordExchange exchange,
                                                       codes::ErrorCode code) {
  // The peer is given the code through the port, and the caller still gets the counts gathered
  // before the failure.
  co_await exchange.port_->fail(code);
  co_return std::move(exchange.report_);
}

}  // namespace qor_net::recordsync
