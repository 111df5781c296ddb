#pragma once
// The phone's control half of a backup session: its Hello and the
// computer's Welcome, then the whole conversation a phone has when it backs
// up a folder of real files: session_start, phone_stats, manifest pages
// (with or without hashes), hash reports when the computer asks for them,
// one file stream per file the computer wants (from the resume offset
// when it gives one), each followed by its file_done, the large preview
// of each photo the computer asks one of (once the computer holds the
// photo, and only when the phone can decode it: `phone_preview`), and
// session_end. It
// records every message the computer sends. Built from the wire format
// alone, never from the computer's own code.
//
//   auto control = co_await Control::open(conn, greeting, clock);
//   auto run = co_await back_up(*control, phone_files(folder), {});
//   run.stored.size();   // the Stored notices

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor/async/async.hpp"
#include "qor/cbor/value.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/quic.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_testkit::phone {

using qor_cbor::Map;
using qor_quic::Task;

// What the phone's Hello says of it.
struct Greeting {
  qor_record::ids::FamilyId family;
  // Its membership certificates (none: the computer's record vouches).
  std::vector<std::vector<std::uint8_t>> chain;
  std::string name = "Test phone";
};

// The Hello a phone sends, key by key.
Map phone_hello(const Greeting& g, std::uint64_t clock_ms);

// The phone's control stream after the Welcome. Shared by the phone's
// tasks: sends are one frame each, in turn.
class Control {
 public:
  // Opens the control stream, sends the Hello and reads the answer: the
  // Welcome, or the computer's Error (its map as the error text's reason,
  // kept in `refusal`).
  static Task<std::expected<std::shared_ptr<Control>, std::string>> open(
      qor_quic::Connection conn, Greeting greeting, qor_clock::SharedClock clock);

  Task<bool> send(Map m);
  // The next message from the computer; none once the stream ended or
  // failed. A reader task takes them off the stream as they come, so a
  // wait for the next one may be given up without losing one. Every
  // message is kept in `received`.
  Task<std::optional<Map>> next();
  // The next message of this type; the others on the way are kept too.
  Task<std::optional<Map>> next_of(std::uint64_t type);
  // Ends the control stream.
  void finish();

  const qor_quic::Connection& connection() const { return conn_; }
  const Map& welcome() const { return welcome_; }
  std::vector<Map> received() const;

  Control(qor_quic::Connection conn, qor_quic::SendStream send, Map welcome)
      : conn_(std::move(conn)), send_(std::move(send)), welcome_(std::move(welcome)) {}

 private:
  struct Inbox {
    mutable std::mutex mu;
    std::vector<Map> all;
  };
  static Task<void> read_all(qor_quic::RecvStream recv, std::shared_ptr<Inbox> inbox,
                             qor_async::mpsc::Sender<Map> out);

  qor_quic::Connection conn_;
  qor_quic::SendStream send_;
  Map welcome_;
  qor_async::Mutex send_mu_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::optional<qor_async::mpsc::Receiver<Map>> rx_;
};

// One photo or video as the phone offers it.
struct PhoneFile {
  std::filesystem::path path;
  std::string item_id;
  std::string format;  // the name's extension, lower case
  std::uint64_t media = 1;
  std::uint64_t size = 0;
  std::int64_t taken_ms = 0;
  qor_record::ids::Hash32 hash;  // BLAKE3 of the whole file
};

// Every regular file below the folder, by path, hashed; item ids are the
// paths relative to the folder, videos ("mov", "mp4") are media kind 2.
std::vector<PhoneFile> phone_files(const std::filesystem::path& folder);

struct BackupOptions {
  // Manifest items carry their hash; without, the computer asks for it.
  bool hashes = true;
  std::uint64_t expected = 0;  // session_start key 2; 0: the number of files
  std::size_t page_size = 500;
  std::size_t streams = 4;
  // Told the session's body bytes so far after each chunk sent (a test
  // cuts the connection or kills the computer at a mark).
  std::function<void(std::uint64_t)> on_bytes;
  // Sends no body byte beyond this many in the session: the phone stalls
  // in the middle of a file until the connection goes.
  std::optional<std::uint64_t> hold_after;
  // A wait before each file, on the system clock: a page under test can
  // follow a backup file by file.
  std::chrono::milliseconds file_gap{0};
};

// What came of one session.
struct BackupRun {
  std::optional<Map> accept;
  std::optional<Map> error;  // an Error instead of the accept
  std::vector<Map> rechecks;
  // Item id to the code and offset (resume) of its last answer.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> answers;
  std::vector<Map> stored;   // types 25 and 26
  std::vector<Map> refused;  // type 27
  std::optional<Map> summary;
  std::uint64_t body_bytes = 0;  // of the originals
  std::uint64_t files_sent = 0;  // originals
  // The items whose answer asked for their preview, and those whose
  // preview went out with its file_done (a stored preview gets no notice).
  std::set<std::string> previews_asked;
  std::vector<std::string> previews_sent;
};

// One whole session over an opened control stream. Ends after the summary,
// or when the connection goes.
Task<BackupRun> back_up(std::shared_ptr<Control> control, std::vector<PhoneFile> files,
                        BackupOptions options);

}  // namespace qor_testkit::phone
