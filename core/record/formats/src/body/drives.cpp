// Bodies of USB Mirror drives and of mirror status reports.

#include "body/clean.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::body {

using detail::cleaned;
using qor_cbor::Map;

Map DriveAdded::body() const {
  // The file-system name is the system's own word, written as reported.
  return Map{}.with(0, drive.bytes).with(1, cleaned(name)).with(2, fs);
}

Map DriveRemoved::body() const { return Map{}.with(0, drive.bytes); }

// Exactly one of keys 0 (a Mirror computer) and 1 (a USB Mirror drive) tells
// which mirror the status is of.
Map DriveMirrorStatus::body() const {
  return Map{}
      .with(1, drive.bytes)
      .with(2, complete_ms)
      .with(3, files)
      .with(4, bytes)
      .with(5, skipped);
}

Map ComputerMirrorStatus::body() const {
  return Map{}
      .with(0, device.bytes)
      .with(2, complete_ms)
      .with(3, files)
      .with(4, bytes)
      .with(5, skipped);
}

}  // namespace qor_record::body
