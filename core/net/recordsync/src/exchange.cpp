// The exchange's reads of the record: its summary, what to ask a peer for,
// and the answers to a peer's Wants sent batch by batch.

#include "qor/net/recordsync/exchange.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "qor/net/family/membership.hpp"
#include "qor/record/family/store/tag.hpp"

namespace qor_net::recordsync {

namespace asio = qor_async::asio;
using qor_cbor::Bytes;

// The report lists its stored, held and forked entries but gives already_had as a plain number, so
// only the first three are measured by size. The totals run on across reports.
void ReceivedCounts::add(const qor_record::record::ReceiveReport& report) {
  stored += report.stored.size();
  held += report.held.size();
  already_had += report.already_had;
  forks += report.forks.size();
}

std::vector<msg::SummaryLog> summary_logs(const FamilyRecord& record) {
  std::vector<msg::SummaryLog> out;
  for (const auto& line : record.summary()) out.push_back({line.log, line.seq, line.head});
  return out;
}

// Cuts greedily in order and returns counts, not positions: {17, 17, 6} means the first 17
// lengths, the next 17 and the last 6. The counts add up to the number of lengths, which
// send_entries_and_tags relies on to walk its list.
std::vector<std::size_t> entry_batches(std::span<const std::size_t> lengths) {
  std::vector<std::size_t> out;
  std::size_t count = 0;
  std::uint64_t running = 0;
  for (const std::size_t len : lengths) {
    // Entries already taken weigh their length plus kEntryOverhead, the new one its bare length.
    // After an empty entry (running 8), one of 1,032,176 bytes brings exactly 1,032,184 and still
    // fits.
    const bool fits = count < kBatchEntries && running + len <= kBatchRoom;
    // Without the test on count, an entry larger than the room would first close an empty batch
    // and leave a stray 0 in the result.
    if (count > 0 && !fits) {
      out.push_back(count);
      count = 0;
      running = 0;
    }
    ++count;
    running += len + kEntryOverhead;
  }
  // No lengths still give one batch of 0, so a range without entries is answered by one empty
  // message, and the asker can count it as done.
  if (count > 0 || out.empty()) out.push_back(count);
  return out;
}

// The subscription is taken before any round runs, so entries announced during the first round can
// wait for the live phase. It uses record_, as the parameter has been moved from by then.
RecordExchange::RecordExchange(std::unique_ptr<MessagePort> port, shared::SharedRecord record,
                               qor_clock::SharedClock clock, DeviceId own_device)
    : port_(std::move(port)),
      record_(std::move(record)),
      clock_(std::move(clock)),
      own_(own_device),
      news_(record_.subscribe()) {}

RecordExchange::RecordExchange(RecordExchange&&) noexcept = default;
RecordExchange& RecordExchange::operator=(RecordExchange&&) noexcept = default;
RecordExchange::~RecordExchange() = default;

bool RecordExchange::membership_only_for(const DeviceId& log) const {
  if (log == own_) return false;
  return record_.read([](const FamilyRecord& r) { return r.identity().phone_mode; });
}

std::vector<msg::Want> RecordExchange::wants(const msg::Summary& peer_summary) {
  struct Mine {
    std::map<DeviceId, qor_record::record::LogSummary> lines;
    bool membership_only = false;
    std::set<DeviceId> tags_checked;
    // The refusals of entries that came from this peer: (log, seq) -> when.
    std::map<std::pair<DeviceId, std::uint64_t>, std::uint64_t> refused;
  };
  const DeviceId peer_id = peer();
  // All that is needed is copied out in one read, so that lines, mode, tag marks and refusals
  // agree with each other, and the loop below can call update() outside the read.
  const Mine mine = record_.read([&](const FamilyRecord& r) {
    Mine m;
    for (const auto& line : r.summary()) m.lines.emplace(line.log, line);
    m.membership_only = r.identity().phone_mode;
    m.tags_checked = r.checked_tags();
    for (const auto& refusal : r.rejected()) {
      if (!refusal.seq || refusal.from != peer_id) continue;
      auto& at = m.refused[{refusal.author, *refusal.seq}];
      at = std::max(at, refusal.at_ms);
    }
    return m;
  });
  const std::uint64_t now = clock_->wall_ms();

  std::vector<msg::WantRange> ordinary, members, tags;
  for (const auto& line : peer_summary.logs) {
    const DeviceId& log = line.log;
    const bool other = mine.membership_only && log != own_;
    const auto held = mine.lines.find(log);
    const bool holds = held != mine.lines.end();
    // The tags are asked for only as far as both sides reach: with 5 entries held here and 8 at
    // the peer, 1 to 5. The same log may also get a range for its new entries below.
    if (other && holds && !mine.tags_checked.contains(log)) {
      tags.push_back({log, 1, std::min(line.count, held->second.seq)});
    }
    const std::uint64_t n = holds ? held->second.seq : 0;
    const std::uint64_t next = n + 1;
    // If this peer's copy of the very next entry was refused a short while ago, the log is passed
    // over; asking again would only bring the same refusal.
    if (auto r = mine.refused.find({log, next}); r != mine.refused.end()) {
      // A wall clock set back must not wrap the unsigned difference: now 100 and a refusal at 150
      // give 0, so the refusal counts as fresh.
      const std::uint64_t ago = now > r->second ? now - r->second : 0;
      if (ago < kRefusalMemoryMs) continue;
    }
    std::optional<msg::WantRange> range;
    if (n < line.count) {
      if (log == own_) {
        record_.update([&](FamilyRecord& r) { r.note_peer_has_own_seq(peer_id, line.count, now); });
      }
      range = msg::WantRange{log, next, std::nullopt};
    } else if (n == line.count && holds && held->second.head != line.head) {
      // Equal lengths with different heads mean the copies part somewhere earlier, so the tail is
      // fetched again from kLookBack before the end, or from 1 in a short log.
      range = msg::WantRange{log, n > kLookBack ? n - kLookBack : 1, std::nullopt};
    }
    if (!range) continue;
    (other ? members : ordinary).push_back(*range);
  }

  std::vector<msg::Want> out;
  if (!ordinary.empty()) out.push_back(msg::Want{std::move(ordinary), false, false});
  if (!members.empty()) out.push_back(msg::Want{std::move(members), true, false});
  if (!tags.empty()) out.push_back(msg::Want{std::move(tags), true, true});
  return out;
}

// An empty list sends nothing, so a caller that has to end a range must send a closing message
// itself. `more` goes unchanged on every chunk.
asio::awaitable<std::expected<void, NetError>> RecordExchange::send_tag_chunks(
    const DeviceId& log, std::vector<Bytes> tags, bool more) {
  for (std::size_t at = 0; at < tags.size(); at += kTagChunk) {
    const std::size_t end = std::min(tags.size(), at + kTagChunk);
    msg::Entries chunk;
    chunk.log = log;
    chunk.more = more;
    chunk.tags.assign(std::make_move_iterator(tags.begin() + static_cast<std::ptrdiff_t>(at)),
                      std::make_move_iterator(tags.begin() + static_cast<std::ptrdiff_t>(end)));
    auto sent = co_await port_->send(chunk.to_map());
    if (!sent) co_return sent;
  }
  co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<void, NetError>> RecordExchange::send_entries_and_tags(
    std::vector<EntryBytes> entries, std::vector<Bytes> tags, DeviceId log) {
  // The tags go first with `more` set, because at least one entry batch follows and the last of
  // them closes the range.
  auto tagged = co_await send_tag_chunks(log, std::move(tags), true);
  if (!tagged) co_return tagged;

  std::vector<std::size_t> lengths;
  lengths.reserve(entries.size());
  for (const auto& e : entries) lengths.push_back(e->size());
  const auto batches = entry_batches(lengths);
  std::size_t at = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    msg::Entries batch;
    batch.log = log;
    batch.more = b + 1 < batches.size();
    batch.entries.reserve(batches[b]);
    for (std::size_t i = 0; i < batches[b]; ++i, ++at) {
      batch.entries.emplace_back(entries[at]->begin(), entries[at]->end());
      entries[at].reset();
    }
    auto sent = co_await port_->send(batch.to_map());
    if (!sent) co_return sent;
    report_.entries_sent += batches[b];
  }
  co_return std::expected<void, NetError>{};
}

// Each range is read in one go and sent after the read has returned, so no send waits inside it.
// The entry pointers are used only within the callback.
asio::awaitable<std::expected<void, NetError>> RecordExchange::answer(msg::Want want) {
  // A tags-only Want without its membership-only flag is an ordinary one.
  const bool tags_only = want.members_only && want.mark_ends;
  for (const auto& range : want.ranges) {
    if (tags_only) {
      struct Read {
        std::uint64_t end = 0;
        std::vector<Bytes> tags;
      };
      Read got = record_.read([&](const FamilyRecord& r) {
        Read out;
        const auto chain = r.log(range.log);
        const std::uint64_t last = chain.empty() ? 0 : chain.back().seq();
        // The end never passes the last entry held: a `to` of 9 in a log ending at 6 gives 6, and
        // an empty log gives 0. The asker's take() decides by it whether the log's tags are
        // checked.
        out.end = range.to && *range.to <= last ? *range.to : last;
        for (const auto* e : r.entries_between(range.log, range.from, out.end)) {
          if (family::is_membership_type(e->type())) continue;
          const auto wire = qor_record::store::Tag::of(*e).to_wire();
          out.tags.emplace_back(wire.begin(), wire.end());
        }
        return out;
      });
      auto tagged = co_await send_tag_chunks(range.log, std::move(got.tags), true);
      if (!tagged) co_return tagged;
      msg::Entries closing;
      closing.log = range.log;
      closing.range_end = got.end;
      auto sent = co_await port_->send(closing.to_map());
      if (!sent) co_return sent;
      continue;
    }
    struct Read {
      std::vector<EntryBytes> entries;
      std::vector<Bytes> tags;
    };
    Read got = record_.read([&](const FamilyRecord& r) {
      Read out;
      for (const auto* e : r.entries_between(range.log, range.from, range.to)) {
        if (!want.members_only || family::is_membership_type(e->type())) {
          out.entries.push_back(e->shared_bytes());
        } else {
          const auto wire = qor_record::store::Tag::of(*e).to_wire();
          out.tags.emplace_back(wire.begin(), wire.end());
        }
      }
      return out;
    });
    auto sent =
        co_await send_entries_and_tags(std::move(got.entries), std::move(got.tags), range.log);
    if (!sent) co_return sent;
  }
  co_return std::expected<void, NetError>{};
}

}  // namespace qor_net::recordsync
