// One request stream: read within its time and size, checked against
// membership, dispatched by type to the source on the blocking pool, and
// answered with one message (or a blob header and its bytes).

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/transfer/fetch/fetch.hpp"

namespace qor_transfer::fetch {

namespace {

namespace kind = photosource::kind;
using qor_cbor::Map;
using qor_net::frame::FrameError;

// The name of a request type in log lines.
std::string_view what_of(std::uint64_t type) {
  switch (type) {
    case kind::timeline_query: return "get_timeline";
    case kind::get_albums: return "get_albums";
    case kind::get_album_photos: return "get_album_photos";
    case kind::get_blob: return "get_blob";
    case kind::get_globe: return "get_globe";
    case kind::get_photo_info: return "get_photo_info";
    default: return "unknown";
  }
}

// Runs a source operation on the blocking pool; a failed blocking task is
// one more storage failure.
template <class F>
auto on_pool(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  // fn is taken by value and moved on, so the closure lives in this coroutine and then in the pool
  // task, not in the caller's temporary. The result has two layers: the outer error is the pool's,
  // the inner one is the source's own and is passed through as it is.
  auto r = co_await qor_async::run_blocking(std::move(fn));
  if (!r) co_return std::unexpected(SourceError::storage(r.error().message()));
  co_return std::move(*r);
}

// Maps the source's error kinds to wire codes. Only busy carries a wait time, and the error's
// message text is not sent to the peer.
asio::awaitable<void> answer_source_error(qor_quic::SendStream& send, const SourceError& e,
                                          std::uint64_t type) {
  switch (e.kind) {
    case SourceError::Kind::bad_request:
      co_await send_error(send, ErrorCode::malformed, type);
      break;
    case SourceError::Kind::busy:
      co_await send_error(send, ErrorCode::busy, type, e.wait_ms);
      break;
    case SourceError::Kind::storage: co_await send_error(send, ErrorCode::internal, type); break;
  }
}

// Used when a request has a type but its fields do not parse. The refusal is logged, and the
// session goes on because the error sent is not fatal.
asio::awaitable<void> malformed_request(qor_quic::SendStream& send, const Shared& shared,
                                        std::uint64_t type) {
  qor_applog::info(kLog, "fetch request malformed",
                   {qor_applog::text("peer", shared.peer_short), qor_applog::num("t", type),
                    qor_applog::text("what", what_of(type))});
  co_await send_error(send, ErrorCode::malformed, type);
}

asio::awaitable<void> timeline(qor_quic::SendStream& send, const Shared& shared,
                               photosource::TimelineQuery query) {
  const auto type = kind::timeline_query;
  auto source = shared.source;
  // Built before the co_await: a capturing lambda handed to a coroutine as a
  // temporary is not safe with this compiler.
  auto op1 = [source] { return source->version(); };
  // The version is read before the page. If the library changes between the two calls, the page
  // goes out under the older version, so the asker's next query no longer matches and fetches
  // again. Read the other way round, an old page could carry the new version and never be
  // refreshed.
  auto version = co_await on_pool(std::move(op1));
  if (!version) {
    co_await answer_source_error(send, version.error(), type);
    co_return;
  }
  // The asker is up to date, so an empty page marked unchanged is sent and the source's list is
  // not read at all.
  if (query.known_version == *version) {
    photosource::PhotoPage page;
    page.version = *version;
    page.unchanged = true;
    {
      co_await send_message(send, page.to_map(), type);
      co_return;
    }
  }
  // Read before the query is moved into the closure on the next line, since a moved-from query
  // must not be asked for its limit.
  const auto n = query.limit();
  auto op2 = [source, q = std::move(query), n] { return source->timeline(q, n); };
  auto page = co_await on_pool(std::move(op2));
  if (!page) {
    co_await answer_source_error(send, page.error(), type);
    co_return;
  }
  page->version = *version;
  page->unchanged = false;
  co_await send_message(send, page->to_map(), type);
}

// Same shape as the timeline: version first, then the list only if it is needed. The album list
// goes out whole in one message, so one too large for a frame ends in limit_exceeded from
// send_message.
asio::awaitable<void> albums(qor_quic::SendStream& send, const Shared& shared,
                             std::optional<std::uint64_t> known) {
  const auto type = kind::get_albums;
  auto source = shared.source;
  auto op3 = [source] { return source->version(); };
  auto version = co_await on_pool(std::move(op3));
  if (!version) {
    co_await answer_source_error(send, version.error(), type);
    co_return;
  }
  photosource::AlbumList list;
  list.version = *version;
  // An empty known never equals a version, so an asker who sends none gets the full list.
  if (known == *version) {
    list.unchanged = true;
    {
      co_await send_message(send, list.to_map(), type);
      co_return;
    }
  }
  auto op4 = [source] { return source->albums(); };
  auto got = co_await on_pool(std::move(op4));
  if (!got) {
    co_await answer_source_error(send, got.error(), type);
    co_return;
  }
  list.albums = std::move(*got);
  co_await send_message(send, list.to_map(), type);
}

// Follows the order of the timeline, version before page, but has no unchanged shortcut: the page
// is read on each request.
asio::awaitable<void> album_photos(qor_quic::SendStream& send, const Shared& shared,
                                   fetch_msg::GetAlbumPhotos ask) {
  const auto type = kind::get_album_photos;
  auto source = shared.source;
  auto op5 = [source] { return source->version(); };
  auto version = co_await on_pool(std::move(op5));
  if (!version) {
    co_await answer_source_error(send, version.error(), type);
    co_return;
  }
  const auto n = ask.limit();
  auto op6 = [source, a = std::move(ask), n] {
    return source->album_photos(a.album_id, a.cursor, n);
  };
  auto page = co_await on_pool(std::move(op6));
  if (!page) {
    co_await answer_source_error(send, page.error(), type);
    co_return;
  }
  // Two layers again: the outer error was a failed lookup, while an empty value here means there
  // is no such album.
  if (!*page) {
    co_await send_error(send, ErrorCode::not_found, type);
    co_return;
  }
  (*page)->version = *version;
  (*page)->unchanged = false;
  co_await send_message(send, (*page)->to_map(), type);
}

asio::awaitable<void> photo_info(qor_quic::SendStream& send, const Shared& shared,
                                 const Hash32& hash) {
  const auto type = kind::get_photo_info;
  auto source = shared.source;
  // The hash is copied into the closure because it runs on another thread, apart from the caller's
  // reference.
  auto op7 = [source, hash] { return source->photo_info(hash); };
  auto info = co_await on_pool(std::move(op7));
  if (!info) {
    co_await answer_source_error(send, info.error(), type);
    co_return;
  }
  if (!*info) {
    co_await send_error(send, ErrorCode::not_found, type);
    co_return;
  }
  co_await send_message(send, (*info)->to_map(), type);
}

// A globe asked by piece: whole when one frame holds it, else the piece
// (piece 0 when the asker's version is stale).
asio::awaitable<void> send_globe_part(qor_quic::SendStream& send, const GlobeData& globe,
                                      const fetch_msg::GetGlobe& ask) {
  const auto type = kind::get_globe;
  const Map whole = globe.to_map();
  // Encoding serves here only as a size test, and its bytes are dropped; send_message encodes the
  // map again. Pieces are cut only when this fails.
  if (qor_net::frame::encode_frame(whole)) {
    co_await send_message(send, whole, type);
    co_return;
  }
  auto cut = fetch_msg::globe_pieces(globe.value);
  // The count is checked before any piece goes out, so an asker is never started on a globe it
  // could not be given in full.
  if (cut.pieces.size() > kMaxGlobePieces) {
    {
      co_await send_error(send, ErrorCode::limit_exceeded, type);
      co_return;
    }
  }
  std::uint64_t index = ask.piece.value_or(0);
  // Pieces of two versions cannot be joined. An asker wanting piece 3 of version 7 while the globe
  // is at version 8 gets piece 0 of version 8, and sees from version and index that it must start
  // over.
  if (ask.version && *ask.version != globe.version) index = 0;
  // Valid indexes run from 0 to count - 1: with 4 pieces, 3 is the last and 4 is malformed. This
  // also covers an empty cut, where even index 0 is refused before the access below.
  if (index >= cut.pieces.size()) {
    co_await send_error(send, ErrorCode::malformed, type);
    co_return;
  }
  fetch_msg::GlobePart part;
  part.piece = std::move(cut.pieces[index]);
  part.version = globe.version;
  part.index = index;
  // Moving one piece out above leaves the vector's length alone, so this is still the full count.
  part.count = cut.pieces.size();
  part.form = cut.form;
  co_await send_message(send, part.to_map(), type);
}

asio::awaitable<void> globe(qor_quic::SendStream& send, const Shared& shared,
                            fetch_msg::GetGlobe ask) {
  const auto type = kind::get_globe;
  auto source = shared.source;
  auto op8 = [source, p = ask.person] { return source->globe(p); };
  auto got = co_await on_pool(std::move(op8));
  if (!got) {
    co_await answer_source_error(send, got.error(), type);
    co_return;
  }
  // No globe is reported as not_available, unlike a missing album or photo, which gives not_found.
  if (!*got) {
    co_await send_error(send, ErrorCode::not_available, type);
    co_return;
  }
  // An asker that names no piece gets the whole globe or, if it does not fit a frame, the
  // limit_exceeded error from send_message.
  if (!ask.piece) {
    co_await send_message(send, (*got)->to_map(), type);
    co_return;
  }
  co_await send_globe_part(send, **got, ask);
}

// Each case parses the map into its own request type and answers malformed if that fails. The
// handlers borrow Shared by reference, which holds because this coroutine keeps the pointer until
// they finish; blob takes over the pointer itself and is the only one that needs the path.
asio::awaitable<void> dispatch(qor_quic::SendStream& send, const Map& map,
                               std::shared_ptr<Shared> shared, std::uint64_t type, PathClass path) {
  switch (type) {
    case kind::timeline_query: {
      auto q = photosource::TimelineQuery::from_map(map);
      if (!q) {
        co_await malformed_request(send, *shared, type);
        co_return;
      }
      {
        co_await timeline(send, *shared, std::move(*q));
        co_return;
      }
    }
    case kind::get_albums: {
      std::optional<std::uint64_t> known;
      // Field 1 is optional. Absent means no known version; present but not an unsigned integer is
      // malformed, not silently ignored.
      if (const qor_cbor::Value* v = map.get_u(1)) {
        known = v->as_uint();
        if (!known) {
          co_await malformed_request(send, *shared, type);
          co_return;
        }
      }
      {
        co_await albums(send, *shared, known);
        co_return;
      }
    }
    case kind::get_album_photos: {
      auto a = fetch_msg::GetAlbumPhotos::from_map(map);
      if (!a) {
        co_await malformed_request(send, *shared, type);
        co_return;
      }
      {
        co_await album_photos(send, *shared, std::move(*a));
        co_return;
      }
    }
    case kind::get_blob: {
      auto b = fetch_msg::GetBlob::from_map(map);
      if (!b) {
        co_await malformed_request(send, *shared, type);
        co_return;
      }
      {
        co_await blob(*b, send, std::move(shared), path);
        co_return;
      }
    }
    case kind::get_globe: {
      auto g = fetch_msg::GetGlobe::from_map(map);
      if (!g) {
        co_await malformed_request(send, *shared, type);
        co_return;
      }
      {
        co_await globe(send, *shared, std::move(*g));
        co_return;
      }
    }
    case kind::get_photo_info: {
      auto p = fetch_msg::GetPhotoInfo::from_map(map);
      if (!p) {
        co_await malformed_request(send, *shared, type);
        co_return;
      }
      {
        co_await photo_info(send, *shared, p->hash);
        co_return;
      }
    }
    // A type this protocol knows but does not offer gets feature_missing, so the asker can tell it
    // from a type that is not known at all, which gets unknown_message below.
    case kind::not_offered: {
      co_await send_error(send, ErrorCode::feature_missing, type);
      co_return;
    }
    default: {
      co_await send_error(send, ErrorCode::unknown_message, type);
      co_return;
    }
  }
}

}  // namespace

// Reads one frame of at most kMaxRequest bytes within the limit. The result is unwrapped in three
// layers: the timeout, the frame error, and a stream that ended before any frame, which is turned
// into a truncated error. Each becomes a ReadFailure whose code() picks the wire code.
asio::awaitable<std::expected<Map, ReadFailure>> read_request(qor_quic::RecvStream& recv,
                                                              const qor_clock::SharedClock& clock,
                                                              std::chrono::nanoseconds limit) {
  auto got =
      co_await qor_async::timeout(clock, limit, qor_net::frame::read_frame(recv, kMaxRequest));
  // No frame error is stored here, and ReadFailure::code() reads that absence as a timeout.
  if (!got) co_return std::unexpected(ReadFailure{std::nullopt, "no request in time"});
  if (!*got) co_return std::unexpected(ReadFailure{got->error(), got->error().message()});
  if (!**got) co_return std::unexpected(ReadFailure{FrameError::truncated(), "truncated"});
  co_return std::move(***got);
}

// The answer is encoded in full before a byte is written, so one that is too large can still be
// replaced by a limit_exceeded error on the same stream.
asio::awaitable<void> send_message(qor_quic::SendStream& send, const Map& answer,
                                   std::uint64_t request_type) {
  auto bytes = qor_net::frame::encode_frame(answer);
  if (!bytes) {
    co_await send_error(send, ErrorCode::limit_exceeded, request_type);
    co_return;
  }
  auto written = co_await send.write_all(*bytes);
  // The stream is finished only after a complete write; a failed write has nothing left to end
  // cleanly and is otherwise ignored.
  if (written) (void)send.finish();
}

// Sends a non-fatal error, which concerns this request alone and leaves the session open. The
// request's type is echoed when known, so the asker can match the answer.
asio::awaitable<void> send_error(qor_quic::SendStream& send, ErrorCode code,
                                 std::optional<std::uint64_t> request_type,
                                 std::optional<std::uint64_t> wait_ms) {
  qor_net::msg::ErrorMsg e(code, false);
  e.after_ms = wait_ms;
  e.number = request_type;
  if (code == ErrorCode::unknown_message && request_type) {
    e.details = Map{}.with(5, *request_type);
  }
  auto written = co_await qor_net::frame::write_frame(send, e.to_map());
  if (written) (void)send.finish();
}

// Answers a stream that got no permit. The request is still read, for a short time only, so that
// the busy answer can name its type; if the read fails or has no type, the answer goes out without
// one.
asio::awaitable<void> refuse_busy(qor_quic::SendStream& send, qor_quic::RecvStream& recv,
                                  const qor_clock::SharedClock& clock) {
  std::optional<std::uint64_t> type;
  auto got = co_await read_request(recv, clock, kBusyReadWait);
  if (got) {
    if (const qor_cbor::Value* t = got->get_u(0)) type = t->as_uint();
  }
  co_await send_error(send, ErrorCode::busy, type, kBusyWaitMs);
}

// Serves one request from reading to answer. An empty outcome lets the session go on, even after
// an error was sent; a code tells the session loop to end the session with it.
asio::awaitable<Outcome> request(qor_quic::SendStream& send, qor_quic::RecvStream& recv,
                                 std::shared_ptr<Shared> shared) {
  auto got = co_await read_request(recv, shared->clock, shared->limits.request_wait);
  // Without a readable request there is nothing to answer, so both directions of the stream are
  // cut with the failure's code. The session itself stays up.
  if (!got) {
    const auto code = got.error().code().code();
    (void)recv.stop(code);
    (void)send.reset(code);
    co_return std::nullopt;
  }
  const qor_cbor::Value* t = got->get_u(0);
  const std::optional<std::uint64_t> type = t ? t->as_uint() : std::nullopt;
  // Field 0 must hold the type as an unsigned integer. Without it the error cannot echo a type,
  // and none is given.
  if (!type) {
    co_await send_error(send, ErrorCode::malformed, std::nullopt);
    co_return std::nullopt;
  }
  // Membership is checked for each request, after it has been read, so a device removed while the
  // session is open is refused here even if the loop has not yet acted on the record's change.
  auto path = shared->allowed();
  if (!path) {
    // Built by hand because send_error makes only non-fatal errors, and this one is fatal: the
    // code returned below makes the loop close the session.
    qor_net::msg::ErrorMsg e(path.error(), true);
    e.number = *type;
    auto written = co_await qor_net::frame::write_frame(send, e.to_map());
    if (written) (void)send.finish();
    qor_applog::info(kLog, "fetch request refused",
                     {qor_applog::text("peer", shared->peer_short),
                      qor_applog::text("code", path.error().name())});
    co_return path.error();
  }
  co_await dispatch(send, *got, std::move(shared), *type, *path);
  co_return std::nullopt;
}

asio::awaitable<Outcome> serve_stream(qor_quic::BiStream stream, std::shared_ptr<Shared> shared,
                                      std::optional<qor_async::Semaphore::Permit> permit) {
  if (!permit) {
    co_await refuse_busy(stream.send, stream.recv, shared->clock);
    co_return std::nullopt;
  }
  auto outcome = co_await request(stream.send, stream.recv, std::move(shared));
  // The permit is held until the answer is done and released before the outcome is returned. By
  // the time the loop hears that the request has ended, its place is free for another stream.
  permit.reset();
  co_return outcome;
}

}  // namespace qor_transfer::fetch
