// Bytes as the sender's side of a whole-record copy: the input is read as
// frames (a 4-byte length, then a CBOR map), collected by take_everything,
// and a copy that completes is turned into a record in memory of a real
// family. The result must be a record that lists the sender as a member
// and equals a fresh fold of its entries, or one of the two refusals of a
// copy; a copy that does not complete must end in a NetError.
//
// So that short inputs reach real entries, a few short forms stand for
// longer ones before the map is decoded:
// - a 1-byte string where an Entries' log goes: the author of that index,
//   authors ordered by their log's length, longest first;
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
#include "qor/net/recover/copy.hpp"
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
    if (*type != msg::Entries::type) return;
    if (Value* v = m.get(Value(1u)); v && v->as_bytes() && v->as_bytes()->size() == 1) {
      *v = Value(authors[(*v->as_bytes())[0] % authors.size()].first.bytes);
    }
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

// The sender's messages from the input; the Want is checked and dropped.
class InputPort final : public recordsync::MessagePort {
 public:
  InputPort(qor_record::ids::DeviceId peer, std::deque<Map> in) : peer_(peer), in_(std::move(in)) {}

  const qor_record::ids::DeviceId& peer() const override { return peer_; }
  qor_async::asio::awaitable<std::expected<void, recordsync::NetError>> send(
      const Map& m) override {
    if (!frame::encode_frame(m)) std::abort();  // a Want that does not fit a frame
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

  const auto sender = TestFamily::id(fx.f.home);
  InputPort port(sender, std::move(maps));
  boost::asio::io_context ctx;
  std::optional<std::expected<recordsync::Copied, recordsync::NetError>> taken;
  boost::asio::co_spawn(
      ctx, recordsync::take_everything(port),
      [&](std::exception_ptr e, std::expected<recordsync::Copied, recordsync::NetError> r) {
        if (e) std::abort();
        taken = std::move(r);
      });
  ctx.run();
  if (!taken) std::abort();
  if (!*taken) return 0;

  const auto family = fx.f.genesis->family();
  const recover::RootKey root = fx.f.root.public_key();
  (void)recover::copy_genesis((*taken)->entries, family, root);
  auto record = recover::copy_into_record(
      (*taken)->entries, family, root, sender, std::make_unique<qor_record::store::MemoryStorage>(),
      testfamily::id_of(testfamily::key(0x71)), fx.f.clock->wall_ms());
  if (!record) {
    const auto text = record.error().message();
    if (text != "family record: the copy holds no genesis of this family" &&
        text != "family record: the copy does not make its sender a member") {
      std::abort();
    }
    return 0;
  }
  if (!record->state().is_member(sender)) std::abort();
  const auto before = record->state();
  record->refold();
  if (!(before == record->state())) std::abort();
  return 0;
}
