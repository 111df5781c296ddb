// One serving session: the start, the loop over requests, results and the
// silence timer, the send tasks, and the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "qor/applog/event.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/transfer/replica/handler.hpp"

namespace qor_transfer::replica {

namespace {

namespace rm = replica_msg;
using qor_cbor::Map;
using qor_net::codes::ErrorCode;

using Part = std::pair<Hash32, std::uint64_t>;
// The original and the previews of one photo share a hash, so the part number is spread over the
// bits before mixing; otherwise they would land on neighbouring values.
struct PartHash {
  std::size_t operator()(const Part& p) const {
    return std::hash<Hash32>{}(p.first) ^ (p.second * 0x9e3779b97f4a7c15ULL);
  }
};
using PartSet = std::unordered_set<Part, PartHash>;

// An open file, closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, so the file is shared through a shared_ptr
  // instead.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What the send tasks of one session share; read only.
struct SendCtx {
  std::vector<ReplicaItem> items;
  // Maps a photo's hash to its position in items, so items must not be reordered or shortened once
  // this is filled.
  std::unordered_map<Hash32, std::size_t> index;
  std::uint8_t allowed = 0;  // bit k: part kind k may be sent
  bool carry = false;
  bool direct_only = false;
  // Mutable, like slots below, because the tasks hold the context as const and still have to open
  // streams and take slots.
  mutable std::optional<qor_quic::Connection> conn;
  DeviceId peer;
  PathProbe probe;
  std::shared_ptr<const ReplicaSource> source;
  mutable qor_async::Semaphore slots{kSendSlots};

  // The bound on kind comes first because the number arrives from the peer, and shifting by the
  // width of the type or more is undefined. With allowed at binary 101, kind 2 gives 1 and passes,
  // kind 1 gives binary 10 and is refused.
  bool allows(std::uint64_t kind) const { return kind < 8 && (allowed >> kind) & 1u; }
  // Asks for the live path at each call, since a connection can move between a direct and a
  // relayed path while files are being sent.
  bool relayed() const {
    return current_path(probe, peer, qor_net::endpoint::live_path(*conn)) == PathClass::relayed;
  }
};

// Turns a scope into the bit mask that SendCtx::allows reads. A scope without a case of its own
// gets all three kinds, so a new scope that should send less needs a case here.
std::uint8_t allowed_kinds(std::uint64_t scope) {
  switch (scope) {
    case rm::scope::carried: return 1u << part_kind::original;
    case rm::scope::catalogue: return 1u << part_kind::small_preview;
    case rm::scope::kept_albums:
      return (1u << part_kind::original) | (1u << part_kind::small_preview);
    default:
      return (1u << part_kind::original) | (1u << part_kind::large_preview) |
             (1u << part_kind::small_preview);
  }
}

// The file opened for a send, or the code of why not.
struct Opened {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
  std::optional<ErrorCode> failure;
};

// Blocks on the file system, so it is run through run_blocking. On failure the file pointer is
// empty and the code goes back to the peer as the reason.
Opened open_for_send(const SendCtx& ctx, const ReplicaItem& item, const rm::NeedItem& need) {
  std::optional<std::filesystem::path> path;
  switch (need.part) {
    case part_kind::original:
      if (ctx.carry) {
        path = ctx.source->carry_file(item.hash);
      } else if (auto found = ctx.source->original_file(item.hash); found) {
        path = *found;
      }
      break;
    case part_kind::large_preview: path = ctx.source->preview_file(item.hash, 1600); break;
    // Reached only for the small preview, because send_one has already refused the kinds that
    // allowed_kinds does not set.
    default: path = ctx.source->preview_file(item.hash, 320); break;
  }
  if (!path) return {nullptr, 0, ErrorCode::not_found};
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, 0, ErrorCode::io_error};
  // The descriptor gets its owner at once, so the early returns below close it.
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The receiver was promised the listed size, so an original that differs is refused. Previews
  // have no listed size to compare and go out with the size measured here.
  if (need.part == part_kind::original && size != item.size) {
    return {nullptr, size, ErrorCode::changed_on_source};
  }
  // An offset equal to the size passes and leads to a header with an empty body, which lets a
  // receiver finish a part it already holds in full. The seek only tests the offset, as the reads
  // later use pread with positions of their own.
  if (need.offset > size ||
      ::lseek(fd, static_cast<off_t>(need.offset), SEEK_SET) != static_cast<off_t>(need.offset)) {
    return {nullptr, size, ErrorCode::range_invalid};
  }
  return {std::move(file), size, std::nullopt};
}

struct Chunk {
  std::vector<std::uint8_t> bytes;
  bool failed = false;
};

// One file on its own stream; the map is the result for the control stream.
asio::awaitable<Map> send_one(std::shared_ptr<const SendCtx> ctx, rm::NeedItem need) {
  const auto failed = [&](ErrorCode code) {
    return rm::FileFailed::of(need.hash, need.part, code.code()).to_map();
  };
  if (!ctx->allows(need.part)) co_return failed(ErrorCode::role_not_allowed);
  // Held until the coroutine ends, so at most kSendSlots files are being opened or sent at a time;
  // the other tasks wait here.
  auto slot = co_await ctx->slots.acquire();
  // Tested after the slot is granted, since the path may have changed during a long wait.
  if (ctx->direct_only && ctx->relayed()) co_return failed(ErrorCode::direct_only);
  const auto at = ctx->index.find(need.hash);
  if (at == ctx->index.end()) co_return failed(ErrorCode::not_found);
  const ReplicaItem& item = ctx->items[at->second];

  // item refers into ctx->items, so the work takes its own share of ctx to keep it alive.
  auto opening = [ctx, need, &item] { return open_for_send(*ctx, item, need); };
  auto opened = co_await qor_async::run_blocking(std::move(opening));
  if (!opened) co_return failed(ErrorCode::not_found);
  if (opened->failure) co_return failed(*opened->failure);
  const std::shared_ptr<OpenFile> file = opened->file;
  const std::uint64_t size = opened->size;

  auto stream = co_await ctx->conn->open_uni();
  if (!stream) co_return failed(ErrorCode::cancelled);
  // Announces the size measured when the file was opened, which is the number the loop below has
  // to reach.
  const Map header =
      rm::FileHeader{need.hash, need.part, need.offset, size, item.rel_path}.to_map();
  if (!co_await qor_net::frame::write_frame(*stream, header)) {
    co_return failed(ErrorCode::cancelled);
  }

  std::uint64_t pos = need.offset;
  std::uint64_t since_check = 0;
  while (pos < size) {
    // The last chunk is cut to what is left, so a file that grew after it was measured is not sent
    // beyond its announced size.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - pos));
    auto reading = [file, pos, want] {
      Chunk c;
      c.bytes.resize(want);
      const ssize_t n = ::pread(file->fd(), c.bytes.data(), want, static_cast<off_t>(pos));
      if (n <= 0) {
        // An error, or a file cut short since it was measured: what was
        // announced cannot be sent whole.
        c.failed = true;
        c.bytes.clear();
      } else {
        // A short read is no failure: pos moves on by the bytes actually read, and the next round
        // asks for the rest.
        c.bytes.resize(static_cast<std::size_t>(n));
      }
      return c;
    };
    auto chunk = co_await qor_async::run_blocking(std::move(reading));
    // The stream is reset, not finished, so the receiver sees a read error and does not take the
    // short body for a complete one.
    if (!chunk || chunk->failed) {
      (void)stream->reset(varint(ErrorCode::io_error.code()));
      co_return failed(ErrorCode::io_error);
    }
    if (!co_await stream->write_all(chunk->bytes)) co_return failed(ErrorCode::cancelled);
    pos += chunk->bytes.size();
    since_check += chunk->bytes.size();
    // A direct-only copy can fall back to a relay halfway. Looking again only after more than
    // kRecheckBytes keeps the check cheap, and limits what goes over a relay before the send
    // stops.
    if (since_check > kRecheckBytes) {
      since_check = 0;
      if (ctx->direct_only && ctx->relayed()) {
        (void)stream->reset(varint(ErrorCode::direct_only.code()));
        co_return failed(ErrorCode::direct_only);
      }
    }
  }
  if (!stream->finish()) co_return failed(ErrorCode::cancelled);
  co_return rm::FileDone{need.hash, need.part}.to_map();
}

asio::awaitable<void> send_task(std::shared_ptr<const SendCtx> ctx, rm::NeedItem need,
                                qor_async::mpsc::Sender<Map> results) {
  // A task set's spawn holds the set's lock while the task starts, and a
  // task that ends before its first wait would report its end under that
  // lock: the first step is always a wait.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Once send_one returns, its result is queued whether the file went out or not. serve_on lowers
  // in_flight only on a result, so a task that skipped this would hold its place for the rest of
  // the session.
  Map result = co_await send_one(std::move(ctx), need);
  (void)co_await results.send(std::move(result));
}

enum class Woke { result, timer, message };
// what starts as timer, so next_wake fills in only the other two cases. result and message are
// meaningful only when what names them.
struct Wake {
  Woke what = Woke::timer;
  Map result;
  std::expected<std::optional<Map>, qor_net::error::NetError> message;
};

// Whichever comes first of a result, the timer and a message; which of the
// two queues is looked at first changes at random, so that neither starves
// the other.
asio::awaitable<Wake> next_wake(Session& session, qor_async::mpsc::Receiver<Map>& results,
                                const qor_clock::SharedClock& clock, qor_clock::MonoTime deadline,
                                bool results_first) {
  Wake w;
  if (results_first) {
    auto r = co_await qor_async::select(results.recv(), qor_async::sleep_until(clock, deadline),
                                        session.recv());
    if (r.index() == 0) {
      w.what = Woke::result;
      // Dereferenced without a check because serve_on keeps its own sender for as long as it
      // loops, so the queue cannot close under this receive.
      w.result = std::move(*std::get<0>(r));
    } else if (r.index() == 2) {
      w.what = Woke::message;
      w.message = std::move(std::get<2>(r));
    }
  } else {
    auto r = co_await qor_async::select(session.recv(), qor_async::sleep_until(clock, deadline),
                                        results.recv());
    if (r.index() == 0) {
      w.what = Woke::message;
      w.message = std::move(std::get<0>(r));
    } else if (r.index() == 2) {
      w.what = Woke::result;
      w.result = std::move(*std::get<2>(r));
    }
  }
  co_return w;
}

// Accepts both a missing observer and one that holds no function.
void tell(const ReplicaObserver& observer, ReplicaEvent e) {
  if (observer && *observer) (*observer)(e);
}

}  // namespace

// Runs one session from its first message to the close. It checks the start message and the peer's
// role, takes the listing once and answers every request from that same list. The loop is the only
// place that sends on the control stream after that; the send tasks write to streams of their own
// and pass their results back through a queue. The handler is taken by value, so the coroutine
// does not depend on the caller's copy.
asio::awaitable<void> ReplicaHandler::serve_on(ReplicaHandler self, Session session) {
  const auto source = self.source_;
  const auto clock = self.clock_;
  const auto observer = self.observer_;
  const DeviceId peer = session.peer().device;
  const std::string peer_text = peer.short_text();

  // ---- the start ----
  auto first = co_await session.recv_within(kStartWait, "replica_start");
  // With no first message there is nobody to answer, so the session ends without an error message.
  if (!first || !*first) co_return;
  const Map& opening = **first;
  auto type = qor_net::msg::message_type(opening);
  std::optional<rm::ReplicaStart> start;
  if (type && *type == rm::kind::replica_start) {
    if (auto read = rm::ReplicaStart::from_map(opening)) start = std::move(*read);
  }
  if (!start) {
    co_await Session::fail(std::move(session), ErrorCode::malformed,
                           "the first message must be replica_start");
    co_return;
  }
  const std::uint64_t role_code = session.peer().role_code;
  std::optional<std::uint8_t> peer_role;
  // The wire code is the role plus one: 3 becomes role 2, and 256 becomes 255, the largest that
  // fits. With 0 or anything larger the role stays empty, and check_scope has to decide without
  // one.
  if (role_code >= 1 && role_code <= 256) peer_role = static_cast<std::uint8_t>(role_code - 1);
  const auto verdict = serving::check_scope(self.role_, peer_role, *start, peer, self.first_copy_);
  using V = serving::ScopeCheck::Verdict;
  if (verdict.verdict == V::not_built) {
    co_await Session::fail(std::move(session), ErrorCode::feature_missing,
                           "this scope is not built");
    co_return;
  }
  if (verdict.verdict == V::no_file) {
    co_await Session::fail(std::move(session), ErrorCode::malformed, "scope 5 names no file");
    co_return;
  }
  if (verdict.verdict == V::role_not_allowed) {
    qor_applog::info(kTarget, "replica refused: the roles do not fit this scope",
                     {qor_applog::text("peer", peer_text), qor_applog::num("scope", start->scope)});
    co_await Session::fail(std::move(session), ErrorCode::role_not_allowed,
                           "this role may not copy this scope from here");
    co_return;
  }
  const std::uint64_t scope = start->scope;
  const bool carry = scope == rm::scope::carried;

  auto listing = [source, carry] {
    return carry ? source->carry_items() : source->replica_items();
  };
  auto listed = co_await qor_async::run_blocking(std::move(listing));
  // Two failures meet here: the task stopped, or the source could not give its list. Both are told
  // before the accept, where the peer is still waiting for an answer to its start.
  if (!listed || !*listed) {
    co_await Session::fail(std::move(session), ErrorCode::internal,
                           "the catalogue could not be read");
    co_return;
  }
  auto ctx = std::make_shared<SendCtx>();
  ctx->items = std::move(**listed);
  // A fetch back serves only the photos it named; the rest leave the list and are then answered as
  // not found.
  if (scope == rm::scope::fetch_back) {
    const std::unordered_set<Hash32> named(start->photos.begin(), start->photos.end());
    std::erase_if(ctx->items, [&](const ReplicaItem& it) { return !named.contains(it.hash); });
  }
  // Identifies this listing. It goes out with the inventories, and the receiver's pass end must
  // bring back the same value for the pass to count as checked.
  const std::uint64_t listing_ms = now_ms(*clock);
  // Built after the filter above, because erasing shifts the positions. If a hash occurs twice,
  // the later position wins.
  for (std::size_t i = 0; i < ctx->items.size(); ++i) ctx->index[ctx->items[i].hash] = i;
  ctx->allowed = allowed_kinds(scope);
  ctx->carry = carry;
  // A first copy may not run over a relay, and send_one enforces this before and during each file.
  ctx->direct_only = verdict.first_copy;
  ctx->conn = session.connection();
  ctx->peer = peer;
  ctx->probe = self.probe_;
  ctx->source = source;
  const std::shared_ptr<const SendCtx> shared_ctx = ctx;
  const std::vector<ReplicaItem>& items = ctx->items;

  // The accept waits until the listing exists, so an accepted session can always answer from it.
  if (!co_await session.send(rm::ReplicaAccept{}.to_map())) co_return;
  qor_applog::info(kTarget, "replica session accepted",
                   {qor_applog::text("peer", peer_text), qor_applog::num("photos", items.size())});
  tell(observer, event::Opened{scope, peer});

  // ---- the loop ----
  auto [results_tx, results_rx] = qor_async::mpsc::channel<Map>(kMaxInFlight + 1);
  qor_async::TaskSet<void> sends(co_await asio::this_coro::executor);
  // asked and stored remember hash and part together. They keep a repeated request or report from
  // being counted twice, and at the end of the pass they are compared.
  PartSet asked;
  PartSet stored;
  std::uint64_t stored_originals = 0;
  ReplicaCounters counters;
  std::uint64_t in_flight = 0;
  std::minstd_rand coin(static_cast<std::uint32_t>(clock->monotonic().subsec_nanos()) ^
                        static_cast<std::uint32_t>(peer.bytes[0]));
  auto deadline = clock->monotonic().saturating_add(kSilence);
  // A hash that is not in the listing counts as 0 bytes, so a peer naming an unknown photo does
  // not distort the byte totals.
  const auto listed_size = [&](const Hash32& h) -> std::uint64_t {
    const auto at = ctx->index.find(h);
    return at == ctx->index.end() ? 0 : items[at->second].size;
  };
  const auto progress = [&] { tell(observer, event::Progress{scope, counters, peer}); };

  bool open = true;
  while (open) {
    // A fresh coin for each wait decides which queue is looked at first.
    Wake w = co_await next_wake(session, results_rx, clock, deadline, (coin() & 1u) != 0);
    if (w.what == Woke::timer) {
      qor_applog::info(kTarget, "replica session: the receiver said nothing for 15 minutes",
                       {qor_applog::text("peer", peer_text)});
      break;
    }
    // Results push the deadline back as well as messages, so a long run of sends is not cut off
    // while files are still finishing.
    deadline = clock->monotonic().saturating_add(kSilence);
    if (w.what == Woke::result) {
      // The place is freed before the result is sent, so a need that follows on this result finds
      // room.
      if (in_flight > 0) --in_flight;
      if (!co_await session.send(w.result)) break;
      continue;
    }
    if (!w.message || !*w.message) break;
    const Map& m = **w.message;
    auto t = qor_net::msg::message_type(m);
    if (!t) continue;
    switch (*t) {
      case qor_net::msg::ErrorMsg::type:
        if (rm::ends_session(*t, m)) open = false;
        break;
      case qor_net::msg::Bye::type: open = false; break;
      case rm::kind::inventory_request: {
        auto req = rm::InventoryRequest::from_map(m);
        if (!req) {
          (void)co_await session.send_error(ErrorCode::malformed, *t);
          break;
        }
        for (const auto& inv : serving::inventories(items, *req, listing_ms)) {
          // This break leaves only the inner loop; clearing open is what ends the session.
          if (!co_await session.send(inv.to_map())) {
            open = false;
            break;
          }
        }
        break;
      }
      case rm::kind::list_request: {
        auto req = rm::ListRequest::from_map(m);
        if (!req) {
          (void)co_await session.send_error(ErrorCode::malformed, *t);
          break;
        }
        // Counted on the first page only, which is the request without a cursor. A list read in
        // three pages would otherwise be counted three times.
        if (scope == rm::scope::full_copy && !req->cursor) {
          const std::set<qor_library::replica::BucketKey> keys(req->keys.begin(), req->keys.end());
          for (const auto& it : items) {
            if (!keys.contains(it.bucket_key())) continue;
            counters.listed_files = add_saturating(counters.listed_files, 1);
            counters.listed_bytes = add_saturating(counters.listed_bytes, it.size);
          }
          progress();
        }
        if (!co_await session.send(serving::list_page(items, *req).to_map())) open = false;
        break;
      }
      case rm::kind::need: {
        auto req = rm::Need::from_map(m);
        if (!req) {
          (void)co_await session.send_error(ErrorCode::malformed, *t);
          break;
        }
        for (const auto& item : req->items) {
          // An original asked for twice is counted once, yet it is sent again, as a receiver does
          // when it retries a failed part.
          if (asked.emplace(item.hash, item.part).second && item.part == part_kind::original) {
            counters.asked_files = add_saturating(counters.asked_files, 1);
            counters.asked_bytes = add_saturating(counters.asked_bytes, listed_size(item.hash));
          }
          // Beyond the limit a part is refused by itself and the session goes on. It is already in
          // asked, so it still has to be stored later for the pass to count as checked.
          if (in_flight >= kMaxInFlight) {
            const auto refusal =
                rm::FileFailed::of(item.hash, item.part, ErrorCode::limit_exceeded.code());
            if (!co_await session.send(refusal.to_map())) break;
            continue;
          }
          ++in_flight;
          sends.spawn(send_task(shared_ctx, item, results_tx));
        }
        progress();
        break;
      }
      case rm::kind::stored: {
        auto got = rm::Stored::from_map(m);
        // A report that cannot be read is passed over without an error message, and nothing is
        // counted or freed for it.
        if (!got) break;
        std::vector<Hash32> originals;
        for (const auto& e : got->entries) {
          if (e.part != part_kind::original) continue;
          stored_originals = add_saturating(stored_originals, 1);
        }
        for (const auto& e : got->entries) {
          // insert results decide here, so a part reported stored in two messages adds to the
          // counters once.
          if (stored.emplace(e.hash, e.part).second && e.part == part_kind::original) {
            counters.stored_files = add_saturating(counters.stored_files, 1);
            counters.stored_bytes = add_saturating(counters.stored_bytes, listed_size(e.hash));
          }
          // Only originals from this session's listing may be freed below; a hash the peer made up
          // or remembers from elsewhere is left out.
          if (e.part == part_kind::original && ctx->index.contains(e.hash)) {
            originals.push_back(e.hash);
          }
        }
        progress();
        tell(observer, event::Stored{stored_originals, peer});
        // Freeing deletes carried copies, so three things must hold: this is a carried scope, the
        // receiver put the photo into its own library, and its role is the photo home. A copy
        // stored anywhere else does not release the carried one.
        if (carry && got->copy == rm::copy_kind::own_library && peer_role == role::photo_home) {
          struct Freed {
            std::uint64_t files = 0, bytes = 0, looked = 0;
          };
          auto freeing = [source, originals = std::move(originals)] {
            Freed f;
            for (const Hash32& h : originals) {
              const auto r = source->carry_free(h);
              ++f.looked;
              f.files += r.freed;
              f.bytes += r.bytes;
              // Nothing was freed although a copy is there, so the copy stays and the log says so.
              // A photo that is no longer carried gives 0 for both and passes without a warning.
              if (r.freed == 0 && r.kept > 0) {
                qor_applog::warn(kTarget, "a carried photo could not be freed; it stays",
                                 {qor_applog::text("error",
                                                   "the carried copy is not that photo "
                                                   "or changed meanwhile")});
              }
            }
            return f;
          };
          auto freed = co_await qor_async::run_blocking(std::move(freeing));
          if (freed) tell(observer, event::CarryFreed{freed->files, freed->bytes, peer});
        }
        break;
      }
      case rm::kind::confirm_query: {
        auto req = rm::ConfirmQuery::from_map(m);
        if (!req) {
          (void)co_await session.send_error(ErrorCode::malformed, *t);
          break;
        }
        const bool mirror = peer_role == role::mirror;
        // Looks up each hash on the blocking pool and puts it in exactly one of the two lists.
        auto split = [source, mirror, hashes = std::move(req->hashes)] {
          rm::ConfirmAnswer a;
          for (const Hash32& h : hashes) {
            bool held = false;
            if (mirror) {
              const auto r = source->holds(h);
              // For a mirror, a failed lookup counts as held, so an unreadable catalogue is not
              // reported as photos having gone.
              held = !r || *r;
            } else {
              const auto r = source->original_file(h);
              // For other peers it is the reverse: only an original that was actually found counts
              // as held, and an error means not held.
              held = r && r->has_value();
            }
            (held ? a.held : a.not_held).push_back(h);
          }
          return a;
        };
        auto answer = co_await qor_async::run_blocking(std::move(split));
        if (!answer || !co_await session.send(answer->to_map())) open = false;
        break;
      }
      case rm::kind::file_failed: break;
      case rm::kind::pass_end: {
        open = false;
        auto end = rm::PassEnd::from_map(m);
        if (!end) break;
        // The receiver's word is not enough. The pass is checked only if it names this listing,
        // reports exactly 0 missing and every part it asked for was reported stored. With 3 parts
        // asked for and 2 stored it is false, even if the message says complete; a missing count
        // left out does not equal 0 either.
        bool checked = end->listed_ms == listing_ms && end->missing == std::uint64_t{0};
        for (const auto& p : asked) {
          if (!checked) break;
          checked = stored.contains(p);
        }
        qor_applog::info(
            kTarget, "replica pass ended",
            {qor_applog::text("peer", peer_text), qor_applog::flag("complete", end->complete),
             qor_applog::flag("checked", checked),
             qor_applog::text("missing", end->missing ? std::to_string(*end->missing) : "none")});
        tell(observer, event::PassEnded{scope, checked, peer, *end});
        break;
      }
      // An unknown message is answered with an error and the session goes on, so a peer that knows
      // more message types can still be served.
      default: (void)co_await session.send_error(ErrorCode::unknown_message, *t); break;
    }
  }

  // ---- the end ----
  tell(observer, event::Closed{scope, peer});
  // Sends still running are stopped before the session is closed, since they use its connection.
  sends.abort_all();
  co_await Session::close(std::move(session), ErrorCode::from_code(0));
}

}  // namespace qor_transfer::replica
