// Bytes as the peer's side of one record round: the input is read as
// frames (a 4-byte length, then a CBOR map) and each map is handed to a
// real exchange, whose record (the mirror's, in memory, lacking the
// viewer's last four entries) is that of a real family. The round must end
// in success or a NetError, every frame it sends must fit the frame limit,
// and the record's state must equal a fresh fold of its entries.
//
// So that short inputs reach real entries, a few short forms stand for
// longer ones before the map is decoded:
// - a 1-byte string where a log's identifier goes (Summary lines aside):
//   the author of that index, authors ordered by their log's length,
//   longest first (the viewer's is 0);
// - a 2-byte string {a, i} in an Entries' key 2: the i-th entry of author
//   a & 0x7f, its signature broken when a & 0x80;
// - a byte string as a Summary's key 1: the family's whole summary, line k
//   moved by the signed byte k, with its digest as key 2.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/memory_stream.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/memory.hpp"

using namespace qor_net;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_record::entry::Entry;
using qor_record::record::FamilyRecord;
using testfamily::TestFamily;

namespace {

struct Fixed {
  TestFamily f;
  std::vector<std::pair<qor_record::ids::DeviceId, std::vector<Entry>>> authors;
  std::vector<msg::SummaryLog> whole;

  Fixed() {
    f.bulk(f.viewer, 16);
    f.bulk(f.phone, 3);
    authors = f.chains();
    std::ranges::stable_sort(
        authors, [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    whole = recordsync::summary_logs(f.whole());
  }

  FamilyRecord record() const {
    const auto me = TestFamily::id(f.mirror);
    auto r =
        FamilyRecord::make(f.identity(me), std::make_unique<qor_record::store::MemoryStorage>());
    const auto viewer = TestFamily::id(f.viewer);
    for (const auto& [author, chain] : f.chains()) {
      std::vector<std::vector<std::uint8_t>> bytes;
      for (const auto& e : chain) {
        if (author == viewer && e.seq() > 12) break;
        bytes.emplace_back(e.bytes().begin(), e.bytes().end());
      }
      r.receive(author, bytes, std::nullopt, f.clock->wall_ms());
    }
    r.recheck_held(f.clock->wall_ms());
    return r;
  }

  const qor_record::ids::DeviceId& author(std::uint8_t i) const {
    return authors[i % authors.size()].first;
  }

  void expand_log(Map& m, std::uint64_t key) const {
    Value* v = m.get(Value(key));
    if (v && v->as_bytes() && v->as_bytes()->size() == 1) {
      *v = Value(author((*v->as_bytes())[0]).bytes);
    }
  }

  void expand(Map& m) const {
    auto type = msg::message_type(m);
    if (!type) return;
    if (*type == msg::Summary::type) {
      Value* lines = m.get(Value(1u));
      if (!lines || !lines->as_bytes()) return;
      const auto moves = *lines->as_bytes();
      auto logs = whole;
      for (std::size_t k = 0; k < logs.size() && k < moves.size(); ++k) {
        const auto by = static_cast<std::int8_t>(moves[k]);
        const auto count = static_cast<std::int64_t>(logs[k].count) + by;
        logs[k].count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, count));
      }
      *lines = msg::summary_logs_value(logs);
      m.insert(Value(2u), Value(msg::summary_digest(logs)));
      return;
    }
    if (*type == msg::Want::type) {
      Value* ranges = m.get(Value(1u));
      if (!ranges || !ranges->as_array()) return;
      for (auto& r : *ranges->as_array()) {
        if (Map* rm = r.as_map()) expand_log(*rm, 1);
      }
      return;
    }
    if (*type == msg::Reject::type) {
      expand_log(m, 1);
      return;
    }
    if (*type != msg::Entries::type) return;
    expand_log(m, 1);
    Value* list = m.get(Value(2u));
    if (!list || !list->as_array()) return;
    for (auto& item : *list->as_array()) {
      const auto* b = item.as_bytes();
      if (!b || b->size() != 2) continue;
      const auto& chain = authors[((*b)[0] & 0x7f) % authors.size()].second;
      const Entry& e = chain[(*b)[1] % chain.size()];
      std::vector<std::uint8_t> bytes(e.bytes().begin(), e.bytes().end());
      if ((*b)[0] & 0x80) bytes.back() ^= 0x01;
      item = Value(std::span<const std::uint8_t>(bytes));
    }
  }
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

// The peer's messages from the input; what the exchange sends is checked
// and dropped.
class InputPort final : public recordsync::MessagePort {
 public:
  InputPort(qor_record::ids::DeviceId peer, std::deque<Map> in) : peer_(peer), in_(std::move(in)) {}

  const qor_record::ids::DeviceId& peer() const override { return peer_; }
  qor_async::asio::awaitable<std::expected<void, recordsync::NetError>> send(
      const Map& m) override {
    auto frame = frame::encode_frame(m);
    if (!frame) std::abort();  // an answer or push that does not fit a frame
    co_return std::expected<void, recordsync::NetError>{};
  }
  qor_async::asio::awaitable<Received> recv() override { co_return next(); }
  qor_async::asio::awaitable<Received> recv_within(std::chrono::nanoseconds,
                                                   std::string_view) override {
    co_return next();
  }
  qor_async::asio::awaitable<std::expected<void, recordsync::NetError>> send_error(
      codes::ErrorCode, std::optional<std::uint64_t>) override {
    co_return std::expected<void, recordsync::NetError>{};
  }
  qor_async::asio::awaitable<void> close(codes::ErrorCode) override { co_return; }
  qor_async::asio::awaitable<void> fail(codes::ErrorCode) override { co_return; }

 private:
  Received next() {
    if (in_.empty()) return Received{std::nullopt};
    Map m = std::move(in_.front());
    in_.pop_front();
    return Received{std::move(m)};
  }
  qor_record::ids::DeviceId peer_;
  std::deque<Map> in_;
};

qor_quic::Task<std::deque<Map>> read_maps(frame::MemoryReader& r) {
  std::deque<Map> out;
  for (int i = 0; i < 64; ++i) {
    auto got = co_await frame::read_frame_sized(r, frame::max_frame);
    if (!got || !*got) break;
    out.push_back(std::move((*got)->map));
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& fx = fixed();
  frame::MemoryReader reader(std::span(data, size), size == 0 ? 1 : size);
  auto maps = frame::run_here(read_maps(reader));
  for (auto& m : maps) fx.expand(m);

  shared::SharedRecord record{fx.record()};
  recordsync::RecordExchange ex(
      std::make_unique<InputPort>(TestFamily::id(fx.f.home), std::move(maps)), record, fx.f.clock,
      TestFamily::id(fx.f.mirror));
  boost::asio::io_context ctx;
  bool ended = false;
  boost::asio::co_spawn(ctx, ex.first_round(),
                        [&](std::exception_ptr e, std::expected<void, recordsync::NetError>) {
                          if (e) std::abort();
                          ended = true;
                        });
  ctx.run();
  if (!ended) std::abort();

  record.update([](FamilyRecord& r) {
    const auto before = r.state();
    r.refold();
    if (!(before == r.state())) std::abort();
  });
  return 0;
}
