#pragma once
// One session's counts, turned into `BackupEvent`s for the handler's
// observer. Without an observer a report does nothing at all and its
// session number is 0; with one, it takes the next session number,
// emits `Opened` when made and `Closed` when dropped.
//
//   SessionReport report(observer, phone, start.expected_items);
//   report.expect(start.expected_items, start.expected_bytes);
//   report.answered(answers);     // after each manifest answer
//   report.count(outcome);        // after each finished file

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "qor/record/formats/ids.hpp"
#include "qor/transfer/backup/backup_event.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/msg/backup.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_transfer::backup {

// The observer with the handler's session counter.
struct ObserverSlot {
  BackupObserver observer;
  std::shared_ptr<std::atomic<std::uint64_t>> sessions =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

class SessionReport {
 public:
  SessionReport(const ObserverSlot& slot, const qor_record::ids::DeviceId& phone,
                std::optional<std::uint64_t> expected);
  ~SessionReport();
  SessionReport(const SessionReport&) = delete;
  SessionReport& operator=(const SessionReport&) = delete;

  void expect(std::optional<std::uint64_t> items, std::optional<std::uint64_t> more);
  void stats(const msg::PhoneStats& stats);
  void count(const FileOutcome& outcome);
  void answered(std::span<const msg::AnswerItem> items);
  // The phone said it offered everything; `Closed` tells how much is left.
  void set_complete() { complete_ = true; }

  std::uint64_t session() const { return session_; }
  std::uint64_t stored() const { return stored_; }
  std::uint64_t already_there() const { return already_there_; }
  std::uint64_t failed() const { return failed_; }
  std::uint64_t done() const { return done_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t outstanding() const { return outstanding_.size(); }

 private:
  void emit(BackupEvent::Variant what) const;
  void progress() const;

  BackupObserver observer_;
  qor_record::ids::DeviceId phone_;
  std::uint64_t session_ = 0;
  std::optional<std::uint64_t> expected_items_;
  std::optional<std::uint64_t> expected_more_;
  std::unordered_set<std::string> outstanding_;
  std::uint64_t stored_ = 0;
  std::uint64_t already_there_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t bytes_ = 0;
  bool complete_ = false;
};

}  // namespace qor_transfer::backup
