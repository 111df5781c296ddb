/*
 * Answers a phone's manifest pages and hash reports, with one answer per item in the order
 * received. Both entry points build an `Offer`, have the library or the carry folder decide it,
 * and translate the decision into a message code. A page also records its items' facts in
 * `shared.items`, which `decide_hashes` and `begin_part` read back, so the page has to be handled
 * first. An answer that asks for a preview leaves a mark in `shared.preview`, which `place`
 * consults when files arrive.
 */
#include "qor/transfer/backup/answers.hpp"

#include <limits>

#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_transfer::backup {

namespace {

using qor_library::core::Decision;
using qor_library::core::Offer;

bool is_jpeg(const std::string& format) { return format == "jpg" || format == "jpeg"; }

qor_library::core::Offer offer_of(const Shared& shared, const std::string& item_id,
                                  std::optional<std::uint64_t> size,
                                  std::optional<std::string> version, std::int64_t modified_ms,
                                  std::optional<Hash32> hash) {
  Offer o;
  o.size = size;
  o.item_id = item_id;
  o.version = std::move(version);
  o.device = shared.phone;
  // The library keeps times before 1970 as 0.
  o.modified_ms = modified_ms < 0 ? 0 : static_cast<std::uint64_t>(modified_ms);
  o.hash = hash;
  return o;
}

void warn_failed(const Shared& shared, const std::optional<IndexError>& failure) {
  if (!failure) return;
  qor_applog::warn(kLog, "the library could not answer a phone's offers; they were told no room",
                   {qor_applog::text("phone", shared.phone.short_text()),
                    qor_applog::text("error", failure->message())});
}

}  // namespace

// Starts from `NoRoom`, so an offer that could not be decided still gets an answer and the rest of
// the page goes on. The caller passes one `failure` for the whole batch and only the first error
// is kept in it: ten failing offers give ten `no_room` answers but a single warning.
msg::AnswerItem answer_for(Shared& shared, const std::string& item_id, const ItemInfo& item,
                           const Offer& offer, std::optional<IndexError>* failure) {
  auto decided = shared.carrying ? shared.carry->decide_carry(offer) : shared.library.decide(offer);
  Decision d{Decision::NoRoom{}};
  if (decided) {
    d = *decided;
  } else if (failure != nullptr && !*failure) {
    *failure = decided.error();
  }

  msg::AnswerItem a;
  a.item_id = item_id;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Decision::Take>) {
          a.code = msg::AnswerCode::send;
        } else if constexpr (std::is_same_v<T, Decision::AlreadyHere>) {
          a.code = msg::AnswerCode::already_here;
          a.held = v.hash;
        } else if constexpr (std::is_same_v<T, Decision::HashFirst>) {
          a.code = msg::AnswerCode::hash_needed;
        } else if constexpr (std::is_same_v<T, Decision::Resume>) {
          a.code = msg::AnswerCode::resume;
          a.offset = v.offset;
        } else if constexpr (std::is_same_v<T, Decision::NoRoom>) {
          a.code = msg::AnswerCode::no_room;
        } else if constexpr (std::is_same_v<T, Decision::TooLargeForDrive>) {
          a.code = msg::AnswerCode::too_large;
        } else {
          // The catch-all branch: a new alternative in `Decision` without a branch of its own
          // would still compile and be told to the phone as deleted.
          a.code = msg::AnswerCode::deleted_here;
        }
      },
      d.value);

  // Phones send their own large preview of photos this computer cannot
  // preview from the original quickly (anything but a JPEG).
  if (!shared.carrying && item.media == msg::ManifestItem::media_photo && !is_jpeg(item.format)) {
    if (a.code == msg::AnswerCode::send || a.code == msg::AnswerCode::resume) {
      // The original is not stored yet, so the wish is kept by item id. `place` exchanges it for
      // the stored hash once the file is in the library.
      std::lock_guard lock(shared.preview.mu);
      shared.preview.items.insert(item_id);
      a.preview = true;
    } else if (a.code == msg::AnswerCode::already_here) {
      // The library already named the hash it holds, so the preview is allowed by hash at once. A
      // `hash_needed` answer marks nothing; the item passes through here again with its hash
      // report.
      std::lock_guard lock(shared.preview.mu);
      shared.preview.hashes.insert(a.held);
      a.preview = true;
    }
  }
  return a;
}

std::vector<msg::AnswerItem> decide_page(Shared& shared,
                                         const std::vector<msg::ManifestItem>& items) {
  std::vector<msg::AnswerItem> out;
  out.reserve(items.size());
  std::optional<IndexError> failure;
  for (const msg::ManifestItem& it : items) {
    const ItemInfo info = ItemInfo::of(it);
    {
      // Recorded before the answer goes out, because the phone may act on that answer with a hash
      // report or a file. An item offered again replaces its older facts. The lock ends with this
      // block and is not held while the library decides.
      std::lock_guard lock(shared.items_mu);
      shared.items[it.item_id] = info;
    }
    const Offer o =
        offer_of(shared, it.item_id, it.size, it.source_version, it.source_modified_ms, it.hash);
    out.push_back(answer_for(shared, it.item_id, info, o, &failure));
  }
  warn_failed(shared, failure);
  return out;
}

std::vector<msg::AnswerItem> decide_hashes(Shared& shared, const msg::HashReport& report) {
  std::vector<msg::AnswerItem> out;
  out.reserve(report.items.size());
  std::optional<IndexError> failure;
  for (const msg::HashReportItem& it : report.items) {
    // Size and hash come from the report, version and modification time from the page. For an id
    // that no page recorded the defaults stand: no version and a time of 0.
    ItemInfo info;
    {
      std::lock_guard lock(shared.items_mu);
      auto found = shared.items.find(it.item_id);
      if (found != shared.items.end()) info = found->second;
    }
    const Offer o = offer_of(shared, it.item_id, it.size, info.version, info.modified_ms, it.hash);
    out.push_back(answer_for(shared, it.item_id, info, o, &failure));
  }
  warn_failed(shared, failure);
  return out;
}

// Adds whole seconds and leftover milliseconds of a nanosecond count: 2,345,678,901 gives 2 and
// 345, so 2345. A sum too large for 64 bits returns the maximum instead of wrapping.
std::uint64_t receive_ms(const qor_clock::Clock& clock, qor_clock::MonoTime since) {
  const auto d = clock.monotonic().saturating_since(since);
  const auto secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  const auto sub_ms = static_cast<std::uint64_t>((d.count() % 1'000'000'000) / 1'000'000);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - sub_ms) / 1000) return kMax;
  return secs * 1000 + sub_ms;
}

// Stops the stream and returns the refusal for the phone. The result of the stop is dropped, since
// the refusal is reported either way.
FileOutcome cannot_write(qor_quic::RecvStream& stream, const msg::FileHeader& header) {
  (void)stream.stop(ErrorCode::io_error.code());
  return FileOutcome{
      FileOutcome::Refused{ErrorCode::io_error, header.item_id, header.part, msg::retry::later}};
}

}  // namespace qor_transfer::backup
