#pragma once
// Who a camera is: its display name and serial from the tags in its photos,
// checked against the name and serial of the USB device it arrived through,
// and the loose keys and name pairs under which the library remembers it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/media/camera/storage.hpp"

namespace qor_media::camera {

// The name key with everything but letters and digits removed:
// "Canon EOS R6" and "canon eos-r6" both give "canoneosr6".
std::string loose(std::string_view text);

struct NamePair {
  std::string name;
  std::string serial;
  friend bool operator==(const NamePair&, const NamePair&) = default;
};
bool same_loose(const NamePair& a, const NamePair& b);

// loose(first) + "|" + loose(second).
std::string alias_key(std::string_view first, std::string_view second);

// "Canon" + "Canon EOS R6" → "Canon EOS R6"; "FUJIFILM" + "X-T4" →
// "FUJIFILM X-T4"; nothing without a model.
std::optional<std::string> model_name(const std::optional<std::string>& make,
                                      const std::optional<std::string>& model);

struct Identity {
  std::string name = "Camera";
  std::optional<std::string> serial;
  std::optional<std::string> make;
  std::optional<std::string> cable_name;
  std::string cable_serial;
  bool cable_agrees = false;

  std::vector<std::string> alias_keys() const;
  std::vector<std::string> learn_keys() const;
  std::vector<NamePair> names() const;
  std::vector<NamePair> learn_names() const;
  bool same_as(std::string_view other_name, const std::optional<std::string>& other_serial) const;
  bool matches_remembered(std::string_view other_name,
                          const std::optional<std::string>& other_serial) const;
  bool shows(std::string_view other_name, std::string_view other_serial) const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The photos to sample, in the order they are read (newest first, photos
// before RAW, then by name descending); at most `identify_sample` are read.
inline constexpr std::size_t identify_sample = 12;
std::vector<const CardItem*> sample_order(const std::vector<CardItem>& items);

// Reads the sampled heads through `Guarded` on `clock`; a camera that stops
// answering is not asked for more.
Identity identify(const std::shared_ptr<const CameraStorage>& storage,
                  const std::vector<CardItem>& items, const qor_clock::SharedClock& clock);

// From a USB product description and serial; no tags for card readers and
// other generic storage.
DeviceTags usb_device_tags(const std::optional<std::string>& description,
                           const std::optional<std::string>& serial);
DeviceTags parse_cable_description(std::string_view description);
// True when the serial names no particular device ("0000", "123456", "none").
bool is_generic_serial(std::string_view serial);

}  // namespace qor_media::camera
