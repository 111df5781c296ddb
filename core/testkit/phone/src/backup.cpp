/*
 * Runs the phone's half of a backup session: the Hello on a control stream, the manifest pages,
 * the files and previews on streams of their own, and the closing summary. A detached reader puts
 * each control message in a channel, and back_up alone drives the session from that channel.
 * Sender tasks share one Sending: they take files off its queue by an atomic index and write their
 * file_done over the control stream, where a lock keeps frames whole. Messages that arrive while
 * another is awaited are sorted into the BackupRun, so a notice that comes early still counts when
 * the run decides it is complete.
 */
#include "qor/testkit/phone/backup.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/testkit/phone/preview.hpp"
#include "qor/transfer/msg/backup.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_testkit::phone {

namespace msg = qor_transfer::msg;
using qor_cbor::Value;

namespace {

constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kMaxFrame = 1 << 20;
// Room for 65536 unread messages. The reader does not wait for room: it ends when the channel
// refuses a message.
constexpr std::size_t kInboxRoom = 1 << 16;
constexpr std::uint64_t kHello = 1;
constexpr std::uint64_t kWelcome = 2;
constexpr std::uint64_t kError = 3;
constexpr std::uint64_t kBye = 4;
// A phone's device kind code (2) + 1, and the phone's role code.
constexpr std::uint64_t kPhoneKind = 3;
constexpr std::uint64_t kPhoneRole = 4;

// Empty when key 0 holds no number. An empty type equals no code, so such a message matches no
// wait.
std::optional<std::uint64_t> type_of(const Map& m) { return m.get_uint(Value(0u)); }

std::string lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char of a non-ASCII name can have.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads 1 MiB at a time, so a long video is never held whole in memory. The last read comes up
// short and fails the stream, but gcount still tells its bytes, and they are hashed before the
// loop ends. A file that cannot be opened gives the hash of no bytes.
qor_record::ids::Hash32 hash_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  qor_record::crypto::Hasher h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    h.update(std::string_view(buf.data(), n));
  }
  return h.finalize();
}

// What the phone's tasks share while files go out.
struct Sending {
  std::shared_ptr<Control> control;
  // Filled before the senders start and not changed after, like `hashes`, so both are read without
  // a lock.
  std::vector<std::pair<PhoneFile, std::uint64_t>> queue;  // file, offset
  std::map<std::string, qor_record::ids::Hash32> hashes;
  // The index of the next file to take. It runs past the end of the queue, once for each sender
  // that finds nothing left.
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<std::uint64_t> files_sent{0};
  // Counts the file_done messages that went out, not the files: each one is owed a stored or
  // refused notice, which back_up waits for.
  std::atomic<std::uint64_t> dones_sent{0};  // of originals
  std::atomic<std::size_t> active{0};
  // Preview tasks not yet ended, and the items whose preview went out.
  std::atomic<std::size_t> previews_running{0};
  std::mutex previews_mu;
  std::vector<std::string> previews_sent;
  // Told the running total over all streams after each chunk, from whichever sender wrote it.
  std::function<void(std::uint64_t)> on_bytes;
  std::optional<std::uint64_t> hold_after;
  std::chrono::milliseconds file_gap{0};
  // Notified when the last sender ended.
  qor_async::Notify idle;
};

// One file from its offset on a stream of its own, read from disk as it
// goes; false when the stream or connection failed.
Task<bool> stream_file(std::shared_ptr<Sending> s, PhoneFile file, std::uint64_t offset) {
  auto conn = s->control->connection();
  auto opened = co_await conn.open_uni();
  if (!opened) co_return false;
  auto stream = std::move(*opened);
  // The size is the whole file's even on a resume: a file of 250 bytes from offset 100 announces
  // 250 and sends 150.
  const msg::FileHeader header{file.item_id, msg::part_kind::original, offset, file.size, {}};
  if (!co_await qor_net::frame::write_frame(stream, header.to_map())) co_return false;
  std::ifstream in(file.path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> buf(kBodyChunk);
  std::uint64_t at = offset;
  while (at < file.size) {
    // A file of 150000 bytes goes as 65536, 65536 and 18928 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, file.size - at));
    // The limit is for the whole run, as body_bytes is shared by the streams. With a limit of
    // 100000 and one stream, the first chunk is 65536 bytes, the second is cut to 34464, and the
    // next finds no room and waits. Preview bytes are not counted.
    if (s->hold_after) {
      const std::uint64_t sent = s->body_bytes.load();
      const std::uint64_t room = *s->hold_after > sent ? *s->hold_after - sent : 0;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
      if (n == 0) {
        qor_async::Notify never;
        co_await never.notified();  // until the connection goes and the task is stopped
      }
    }
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
    // A file that shrank or could not be opened since it was listed reads short. The stream is
    // then left unfinished, and no file_done follows.
    if (static_cast<std::size_t>(in.gcount()) != n) co_return false;
    if (!co_await stream.write_all(std::span<const std::uint8_t>(buf.data(), n))) co_return false;
    at += n;
    // The atomic addition gives back the new total, so two senders never report the same one.
    const std::uint64_t sent = s->body_bytes += n;
    if (s->on_bytes) s->on_bytes(sent);
  }
  if (!stream.finish()) co_return false;
  ++s->files_sent;
  co_return true;
}

// One preview's stream (header and bytes), then its file_done; false when
// the stream or the connection failed.
Task<bool> stream_preview(std::shared_ptr<Sending> s, const PhoneFile& file,
                          const qor_record::ids::Hash32& photo,
                          const std::vector<std::uint8_t>& jpeg) {
  auto conn = s->control->connection();
  auto opened = co_await conn.open_uni();
  if (!opened) co_return false;
  auto stream = std::move(*opened);
  const msg::FileHeader header{file.item_id, msg::part_kind::preview_1600, 0, jpeg.size(), photo};
  if (!co_await qor_net::frame::write_frame(stream, header.to_map())) co_return false;
  if (!co_await stream.write_all(std::span<const std::uint8_t>(jpeg))) co_return false;
  if (!stream.finish()) co_return false;
  // The size and hash here are the JPEG's own. The photo's hash stands only in the header.
  const msg::FileDone done{file.item_id, msg::part_kind::preview_1600,
                           qor_record::crypto::blake3_256(jpeg), jpeg.size()};
  co_return co_await s->control->send(done.to_map());
}

// A photo's large preview on a stream of its own, then its file_done. The
// header names the photo the preview belongs to by the hash the computer
// gave: the one it holds, or the one it told when it stored the photo.
Task<void> send_preview(std::shared_ptr<Sending> s, PhoneFile file, qor_record::ids::Hash32 photo) {
  // Named rather than a temporary of the co_await: g++ 12 destroys a
  // lambda's captures of a co_await expression twice. By value, as the
  // pool may still run it when this task is stopped.
  auto make = [path = file.path] { return phone_preview(path); };
  // Decoding is blocking work, so it runs on the pool and leaves the network's workers free.
  auto made = co_await qor_async::run_blocking(std::move(make));
  // A photo the phone could not make a preview of goes without one.
  if (made && *made) {
    const bool sent = co_await stream_preview(s, file, photo, **made);
    // Taken after the co_await, so the lock is never held while the task is suspended.
    std::lock_guard lock(s->previews_mu);
    if (sent) s->previews_sent.push_back(file.item_id);
  }
  // Counted down whether or not a preview went out, as back_up does not end its loop before this
  // reaches zero.
  if (s->previews_running.fetch_sub(1) == 1) s->idle.notify_one();
}

Task<void> send_queued(std::shared_ptr<Sending> s) {
  for (;;) {
    // The fetch_add gives each sender an index of its own, so no file goes out twice.
    const std::size_t i = s->next.fetch_add(1);
    if (i >= s->queue.size()) co_return;
    const auto [file, offset] = s->queue[i];
    if (s->file_gap.count() > 0)
      co_await qor_async::sleep(qor_clock::SystemClock::shared(), s->file_gap);
    // A failure ends this sender alone. The others go on taking what is left in the queue.
    if (!co_await stream_file(s, file, offset)) co_return;
    const msg::FileDone done{file.item_id, msg::part_kind::original, s->hashes.at(file.item_id),
                             file.size};
    if (!co_await s->control->send(done.to_map())) co_return;
    // Raised only once the file_done is written. The notice may arrive before this line runs,
    // which is why back_up compares the two counts only after every sender ended.
    ++s->dones_sent;
  }
}

// Wraps send_queued so that each of its early returns still counts the sender out. The last one
// wakes back_up, which may be waiting with no message due.
Task<void> sender(std::shared_ptr<Sending> s) {
  co_await send_queued(s);
  if (s->active.fetch_sub(1) == 1) s->idle.notify_one();
}

// Sorts a message the phone did not wait for into the run.
void absorb(BackupRun& run, const Map& m) {
  const auto t = type_of(m);
  if (!t) return;
  if (*t == msg::kind::recheck) run.rechecks.push_back(m);
  if (*t == msg::kind::stored_backup || *t == msg::kind::stored_carry) run.stored.push_back(m);
  if (*t == msg::kind::file_refused) run.refused.push_back(m);
  // The first error is kept; later ones do not replace it.
  if (*t == kError && !run.error) run.error = m;
}

// The notices of originals: a stored preview gets none.
std::uint64_t originals_told(const BackupRun& run) {
  std::uint64_t n = run.stored.size();
  for (const auto& r : run.refused) {
    // Key 2 of a refusal tells the part. A refusal without it counts as an original's. Three
    // stored and two refused, one of them a preview, make four.
    if (r.get_uint(Value(2u)) != msg::part_kind::preview_1600) ++n;
  }
  return n;
}

// Hands over the first message of `type` and absorbs those before it, so stored and refused
// notices are not lost. An error is recorded and the wait goes on; empty means that the control
// stream ended.
Task<std::optional<Map>> wait_for(Control& control, BackupRun& run, std::uint64_t type) {
  for (;;) {
    auto m = co_await control.next();
    if (!m) co_return std::nullopt;
    if (type_of(*m) == type) co_return m;
    absorb(run, *m);
  }
}

// The answers of one manifest answer map, recorded; the items to send and
// the items whose hash is asked.
// A preview is asked with key 5: of a photo the computer holds (code 2),
// at once for the hash it names; of one it takes, once it told that the
// photo is stored, as it takes no preview before that.
struct PreviewsAsked {
  std::vector<std::pair<PhoneFile, qor_record::ids::Hash32>> now;
  std::set<std::string> after_stored;
};

// Sorts each item by its code: 1 is sent from the start, 4 from the offset given, 3 needs its hash
// told first, and 2 is already held. An entry without an id or a code is skipped.
void take_answers(BackupRun& run, const Map& answer, const std::map<std::string, PhoneFile>& files,
                  std::vector<std::pair<PhoneFile, std::uint64_t>>& send,
                  std::vector<std::string>& hash_needed, PreviewsAsked& previews) {
  const auto* items = answer.get_array(Value(2u));
  if (items == nullptr) return;
  for (const auto& v : *items) {
    const Map* a = v.as_map();
    if (a == nullptr) continue;
    const std::string* id = a->get_text(Value(1u));
    const auto code = a->get_uint(Value(2u));
    if (id == nullptr || !code) continue;
    const std::uint64_t offset = a->get_uint(Value(3u)).value_or(0);
    // Recorded before the lookup, so an answer for an item the phone never listed still shows in
    // the run.
    run.answers[*id] = {*code, offset};
    auto f = files.find(*id);
    if (f == files.end()) continue;
    if (*code == 1) send.emplace_back(f->second, 0);
    if (*code == 4) send.emplace_back(f->second, offset);
    if (*code == 3) hash_needed.push_back(*id);
    if (a->get_bool(Value(5u)) != std::optional<bool>(true)) continue;
    run.previews_asked.insert(*id);
    if (*code == 1 || *code == 4) previews.after_stored.insert(*id);
    const auto* held = a->get_bytes(Value(4u));
    // The length is checked first because the copy goes into a hash of fixed size.
    if (*code == 2 && held != nullptr && held->size() == qor_record::ids::Hash32::size) {
      qor_record::ids::Hash32 h;
      std::copy(held->begin(), held->end(), h.bytes.begin());
      previews.now.emplace_back(f->second, h);
    }
  }
}

}  // namespace

Map phone_hello(const Greeting& g, std::uint64_t clock_ms) {
  qor_cbor::Array chain;
  for (const auto& c : g.chain) chain.push_back(Value::bytes(c));
  Map m;
  m.insert(Value(0u), Value(kHello));
  m.insert(Value(1u), Value(1u));
  m.insert(Value(2u), Value(0u));
  m.insert(Value(3u), Value(g.name));
  m.insert(Value(4u), Value(kPhoneKind));
  m.insert(Value(5u), Value(1u));  // a phone announces no address
  m.insert(Value(6u), Value(kPhoneRole));
  m.insert(Value(7u), Value::bytes(g.family.bytes));
  m.insert(Value(8u), Value::array({}));
  m.insert(Value(10u), Value::array(std::move(chain)));
  m.insert(Value(13u), Value(clock_ms));
  return m;
}

Task<std::expected<std::shared_ptr<Control>, std::string>> Control::open(
    qor_quic::Connection conn, Greeting greeting, qor_clock::SharedClock clock) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected("no control stream: " + bi.error().message());
  if (!co_await qor_net::frame::write_frame(bi->send, phone_hello(greeting, clock->wall_ms()))) {
    co_return std::unexpected(std::string("the Hello could not be sent"));
  }
  // Read here, before the reader task starts, so that the stream has one reader at a time.
  auto answer = co_await qor_net::frame::read_frame(bi->recv, kMaxFrame);
  if (!answer) co_return std::unexpected("no answer: " + answer.error().message());
  // The outer result is a failed read; an empty one inside is a stream that ended without an
  // answer.
  if (!*answer) co_return std::unexpected(std::string("the control stream ended"));
  const auto t = type_of(**answer);
  if (t != kWelcome) {
    co_return std::unexpected("answered with type " + std::to_string(t.value_or(0)) + " code " +
                              std::to_string((*answer)->get_uint(Value(1u)).value_or(0)));
  }
  auto control = std::make_shared<Control>(conn, std::move(bi->send), std::move(**answer));
  auto [tx, rx] = qor_async::mpsc::channel<Map>(kInboxRoom);
  control->rx_.emplace(std::move(rx));
  const auto ex = co_await qor_async::asio::this_coro::executor;
  // The reader holds the inbox and the channel's sender, not the Control, so it does not keep the
  // Control alive.
  qor_async::spawn(ex, read_all(std::move(bi->recv), control->inbox_, std::move(tx))).detach();
  co_return control;
}

Task<void> Control::read_all(qor_quic::RecvStream recv, std::shared_ptr<Inbox> inbox,
                             qor_async::mpsc::Sender<Map> out) {
  for (;;) {
    auto got = co_await qor_net::frame::read_frame(recv, kMaxFrame);
    if (!got || !*got) co_return;
    {
      std::lock_guard lock(inbox->mu);
      // Copied to the record first, as the send below moves the message away.
      inbox->all.push_back(**got);
    }
    if (!out.try_send(std::move(**got))) co_return;
  }
}

// A copy of every message since the Welcome, including those already taken with next().
std::vector<Map> Control::received() const {
  std::lock_guard lock(inbox_->mu);
  return inbox_->all;
}

Task<bool> Control::send(Map m) {
  // The senders, the previews and back_up all write to this one stream. The lock is held until the
  // frame is written, so two frames cannot mix.
  auto turn = co_await send_mu_.lock();
  co_return (co_await qor_net::frame::write_frame(send_, m)).has_value();
}

Task<std::optional<Map>> Control::next() { co_return co_await rx_->recv(); }

// Unlike wait_for, this drops the messages of other types; they remain in received().
Task<std::optional<Map>> Control::next_of(std::uint64_t type) {
  for (;;) {
    auto m = co_await next();
    if (!m || type_of(*m) == type) co_return m;
  }
}

void Control::finish() { (void)send_.finish(); }

std::vector<PhoneFile> phone_files(const std::filesystem::path& folder) {
  std::vector<PhoneFile> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    PhoneFile f;
    f.path = e.path();
    // The path below the folder, so files of the same name in two subfolders keep separate ids.
    f.item_id = std::filesystem::relative(e.path(), folder).string();
    std::string ext = lower(e.path().extension().string());
    // ".JPG" becomes "jpg", and a name without an extension "bin".
    f.format = ext.empty() ? "bin" : ext.substr(1);
    f.media = (f.format == "mov" || f.format == "mp4") ? 2 : 1;
    f.size = e.file_size();
    // Made-up times one minute apart in the order of the walk: the third file found gets 120000 ms
    // more than the first. The sort below does not change them.
    f.taken_ms = 1'700'000'000'000 + static_cast<std::int64_t>(out.size()) * 60'000;
    f.hash = hash_file(f.path);
    out.push_back(std::move(f));
  }
  // The walk's order is unspecified; sorting gives the same pages and queue for the same folder.
  std::ranges::sort(out, {}, &PhoneFile::item_id);
  return out;
}

// Returns what was gathered so far whenever the control stream fails. A caller tells how far it
// came by `accept` and `summary`, which stay empty until those messages arrive.
Task<BackupRun> back_up(std::shared_ptr<Control> control, std::vector<PhoneFile> files,
                        BackupOptions options) {
  BackupRun run;
  std::map<std::string, PhoneFile> by_id;
  for (const auto& f : files) by_id[f.item_id] = f;
  auto s = std::make_shared<Sending>();
  s->control = control;
  s->on_bytes = options.on_bytes;
  s->hold_after = options.hold_after;
  s->file_gap = options.file_gap;
  for (const auto& f : files) s->hashes[f.item_id] = f.hash;

  msg::SessionStart start{1, options.expected ? options.expected : files.size(), std::nullopt};
  if (!co_await control->send(start.to_map())) co_return run;
  for (;;) {
    auto m = co_await control->next();
    if (!m) co_return run;
    const auto t = type_of(*m);
    if (t == msg::kind::session_accept) {
      run.accept = std::move(*m);
      break;
    }
    absorb(run, *m);
    if (t == kError || t == kBye) co_return run;
  }
  msg::PhoneStats stats;
  stats.on_phone = files.size();
  stats.to_copy = files.size();
  if (!co_await control->send(stats.to_map())) co_return run;

  // The pages, then the hashes the computer asked for.
  std::vector<std::pair<PhoneFile, std::uint64_t>> to_send;
  std::vector<std::string> hash_needed;
  PreviewsAsked previews;
  // A page size of 0 would never move `at` forward.
  const std::size_t per_page = std::max<std::size_t>(1, options.page_size);
  for (std::size_t at = 0, page = 1; at < files.size(); at += per_page, ++page) {
    msg::ManifestPage p;
    p.page = page;
    // With 250 files and pages of 100, the page at 200 is the last, since 300 reaches past 250.
    // With no files, no page is sent.
    p.last = at + per_page >= files.size();
    for (std::size_t i = at; i < std::min(files.size(), at + per_page); ++i) {
      const auto& f = files[i];
      msg::ManifestItem it;
      it.item_id = f.item_id;
      it.file_name = f.path.filename().string();
      it.size = f.size;
      it.taken_ms = f.taken_ms;
      it.format = f.format;
      it.media = f.media;
      it.source_modified_ms = f.taken_ms;
      if (options.hashes) it.hash = s->hashes.at(f.item_id);
      p.items.push_back(std::move(it));
    }
    if (!co_await control->send(p.to_map())) co_return run;
    // Each page waits for its answer, so only one is under way at a time.
    auto answer = co_await wait_for(*control, run, msg::kind::manifest_answer);
    if (!answer) co_return run;
    take_answers(run, *answer, by_id, to_send, hash_needed, previews);
  }
  for (std::size_t at = 0; at < hash_needed.size(); at += msg::kMaxPageItems) {
    msg::HashReport r;
    for (std::size_t i = at; i < std::min(hash_needed.size(), at + msg::kMaxPageItems); ++i) {
      // The lookup cannot miss: take_answers lists only ids it found in by_id.
      const auto& f = by_id.at(hash_needed[i]);
      r.items.push_back(msg::HashReportItem{f.item_id, s->hashes.at(f.item_id), f.size});
    }
    if (!co_await control->send(r.to_map())) co_return run;
    auto answer = co_await wait_for(*control, run, msg::kind::manifest_answer);
    if (!answer) co_return run;
    // A hash asked for again in this answer is not reported a second time.
    std::vector<std::string> again;
    take_answers(run, *answer, by_id, to_send, again, previews);
  }

  // The files, at most `streams` at once, each with its file_done, and
  // the previews asked, each once its photo may take it; then every notice
  // the originals are owed.
  s->queue = std::move(to_send);
  const auto ex = co_await qor_async::asio::this_coro::executor;
  std::vector<qor_async::JoinHandle<void>> senders;
  const auto preview = [&](PhoneFile file, qor_record::ids::Hash32 photo) {
    // Counted before the task starts, so the loop below cannot see zero while a preview is about
    // to run.
    ++s->previews_running;
    senders.push_back(qor_async::spawn(ex, send_preview(s, std::move(file), photo)));
  };
  const std::size_t n_senders = std::max<std::size_t>(1, options.streams);
  // Set before the first spawn: a sender that ended at once would otherwise count down from zero.
  s->active = n_senders;
  for (std::size_t i = 0; i < n_senders; ++i) senders.push_back(qor_async::spawn(ex, sender(s)));
  for (auto& [file, photo] : previews.now) preview(std::move(file), photo);
  bool lost = false;
  for (;;) {
    // With no sender active, dones_sent is final. Five file_done messages then need five notices,
    // stored or refused, before the session may end.
    if (s->active.load() == 0 && s->previews_running.load() == 0 &&
        originals_told(run) >= s->dones_sent.load()) {
      break;
    }
    auto r = co_await qor_async::select(control->next(), s->idle.notified());
    // The wake-up carries no data; it only has the counts checked again.
    if (r.index() == 1) continue;
    auto m = std::get<0>(std::move(r));
    if (!m) {
      lost = true;
      break;
    }
    absorb(run, *m);
    if (type_of(*m) != msg::kind::stored_backup) continue;
    const std::string* id = m->get_text(Value(1u));
    const auto* hash = m->get_bytes(Value(3u));
    // The erase comes last, so it runs only for a valid notice of an original. It gives 0 for a
    // photo whose preview was not asked or has already started, so a repeated notice starts no
    // second preview.
    if (id == nullptr || hash == nullptr || hash->size() != qor_record::ids::Hash32::size ||
        m->get_uint(Value(2u)) != msg::part_kind::original ||
        previews.after_stored.erase(*id) == 0) {
      continue;
    }
    qor_record::ids::Hash32 stored;
    std::copy(hash->begin(), hash->end(), stored.bytes.begin());
    preview(by_id.at(*id), stored);
  }
  for (auto& h : senders) {
    // After a lost connection a sender may be waiting without end at hold_after, so it is stopped
    // before the join.
    if (lost) h.abort();
    (void)co_await h.join();
  }
  // Read after the joins, when no sender can change the counts any more.
  run.body_bytes = s->body_bytes.load();
  run.files_sent = s->files_sent.load();
  {
    std::lock_guard lock(s->previews_mu);
    run.previews_sent = s->previews_sent;
  }
  if (lost) co_return run;

  // The end: the summary, then the computer's Bye.
  msg::SessionEnd end;
  if (!co_await control->send(end.to_map())) co_return run;
  run.summary = co_await wait_for(*control, run, msg::kind::session_summary);
  (void)co_await wait_for(*control, run, kBye);
  // The phone's half of the control stream stays open until the wait for the computer's Bye is
  // over.
  control->finish();
  co_return run;
}

}  // namespace qor_testkit::phone
