/*
 * Brings together the two halves of a received file, its body and its file_done, which may come in
 * either order. The pending table in Shared, guarded by pending_mu, keeps whichever came first
 * under the transfer id. complete_body parks a body there or, when its file_done is already
 * waiting, finalizes the file as disk work and sends the outcome to the driver. note_refused
 * leaves a refusal under the same id, which a later body replaces.
 */
#include "qor/transfer/backup/pairing.hpp"

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/transfer/backup/finish.hpp"

namespace qor_transfer::backup {

namespace {

bool kept_part(std::uint64_t part) {
  return part == msg::part_kind::original || part == msg::part_kind::preview_1600;
}
}  // namespace

asio::awaitable<void> complete_body(std::shared_ptr<Shared> shared, msg::FileHeader header,
                                    Transfer transfer, TransferGuard guard,
                                    OutcomeSender outcomes) {
  const std::string id = transfer.meta().transfer;
  std::optional<msg::FileDone> done;
  {
    auto lock = co_await shared->pending_mu.lock();
    auto it = shared->pending.find(id);
    if (it == shared->pending.end() || std::holds_alternative<Pending::Refused>(it->second.value)) {
      // The refusal has to be erased first: emplace does nothing when the id is still in the
      // table, and the body would be lost.
      if (it != shared->pending.end()) shared->pending.erase(it);
      Pending body{Pending::BodyWaiting{
          PartInHand::make(std::move(transfer), GuardHold::make(std::move(guard))),
          header.photo_hash}};
      shared->pending.emplace(id, std::move(body));
      co_return;
    }
    const auto* waiting = std::get_if<Pending::DoneWaiting>(&it->second.value);
    if (waiting == nullptr || waiting->done.item_id != header.item_id ||
        waiting->done.part != header.part) {
      // Left as it was; this body's transfer and lock go when it returns.
      qor_applog::warn(
          kLog,
          "a file's body arrived while the file was already waiting (a second body or a "
          "second file_done)",
          {qor_applog::text("phone", shared->phone.short_text()),
           qor_applog::num("kind", header.part)});
      co_return;
    }
    // Copied out before the erase, which destroys the entry that waiting points into. The table
    // lock ends with this block, so it is not held during the disk work.
    done = waiting->done;
    shared->pending.erase(it);
  }
  shared->finishing.fetch_add(1);
  auto finish = [shared, t = std::move(transfer), g = std::move(guard), hash = header.photo_hash,
                 d = *done]() mutable {
    auto out = finalize(*shared, std::move(t), hash, d);
    auto release = std::move(g);  // the lock goes once the file is placed
    return out;
  };
  auto out = co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, std::move(finish));
  FileOutcome outcome = out ? std::move(*out)
                            : FileOutcome{FileOutcome::Refused{ErrorCode::io_error, header.item_id,
                                                               header.part, msg::retry::later}};
  (void)outcomes.try_send(std::move(outcome));
  // Lowered only after the outcome is queued, so the count does not drop while this file's result
  // is still on its way.
  shared->finishing.fetch_sub(1);
}

asio::awaitable<void> note_refused(std::shared_ptr<Shared> shared, std::uint64_t part,
                                   std::string item_id, ErrorCode code, std::uint64_t retry) {
  // This check must come before the cast below: part 257 cut to eight bits would be 1 and could
  // give the id of a different kind.
  if (!kept_part(part)) co_return;
  const std::string id =
      qor_library::incoming::item_transfer_id(static_cast<std::uint8_t>(part), item_id);
  auto lock = co_await shared->pending_mu.lock();
  // An entry already there wins, be it a waiting body, a waiting file_done or an earlier refusal.
  if (shared->pending.contains(id)) co_return;
  shared->pending.emplace(
      id, Pending{Pending::Refused{FileOutcome::Refused{code, std::move(item_id), part, retry}}});
}

}  // namespace qor_transfer::backup
