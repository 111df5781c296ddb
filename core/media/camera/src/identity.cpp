/*
 * Works out which camera a card belongs to from the tags in its photos and from what the device
 * says of itself, and compares the result with cameras known before. identify reads the heads of a
 * few photos in sample_order, settles name and serial, and keeps the cable's pair when it adds
 * something. alias_keys and names then give the pairs the camera may be found by, while learn_keys
 * and learn_names include the cable's pair only if cable_agrees. Comparison is either by name key
 * or by loose, which keeps just the letters and digits of that key.
 */
#include "qor/media/camera/identity.hpp"

#include <algorithm>

#include "qor/library/names/names.hpp"
#include "qor/media/camera/guarded.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::camera {

namespace {

std::string first_word(std::string_view text) {
  const std::u32string scalars = qor_text::to_scalars(qor_text::trim_white_space(text));
  std::u32string word;
  for (const char32_t c : scalars) {
    if (qor_text::is_white_space(c)) break;
    word.push_back(c);
  }
  return qor_text::from_scalars(word);
}

std::string key_of(std::string_view text) { return qor_library::names::name_key(text); }

}  // namespace

std::string loose(std::string_view text) {
  const std::string key = qor_library::names::name_key(text);
  std::string out;
  for (std::size_t pos = 0; pos < key.size();) {
    const auto d = qor_text::decode_at(key, pos);
    if (qor_text::is_alphabetic(d.scalar) || qor_text::is_numeric(d.scalar))
      qor_text::append_utf8(out, d.scalar);
    pos += std::max<std::size_t>(d.length, 1);
  }
  return out;
}

bool same_loose(const NamePair& a, const NamePair& b) {
  return loose(a.name) == loose(b.name) && loose(a.serial) == loose(b.serial);
}

// loose removes "|" from both halves, so the separator is unambiguous: "ab" with "c" and "a" with
// "bc" give different keys.
std::string alias_key(std::string_view first, std::string_view second) {
  return loose(first) + "|" + loose(second);
}

std::optional<std::string> model_name(const std::optional<std::string>& make,
                                      const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string_view trimmed = qor_text::trim_white_space(*model);
  if (trimmed.empty()) return std::nullopt;
  if (make) {
    const std::string word = first_word(*make);
    // The maker's first word is added just when the model does not already begin with it: "Acme
    // Corp" with "Z1" and with "Acme Z1" both give "Acme Z1".
    if (!word.empty() && !key_of(trimmed).starts_with(key_of(word)))
      return word + " " + std::string(trimmed);
  }
  return std::string(trimmed);
}

std::vector<std::string> Identity::alias_keys() const {
  std::vector<std::string> keys;
  if (serial) keys.push_back(alias_key(name, *serial));
  if (cable_name) {
    std::string k = alias_key(*cable_name, cable_serial);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<std::string> Identity::learn_keys() const {
  std::vector<std::string> keys;
  if (serial) keys.push_back(alias_key(name, *serial));
  // Remembering a cable name that does not agree could tie another device's name to this camera.
  if (cable_name && cable_agrees) {
    std::string k = alias_key(*cable_name, cable_serial);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<NamePair> Identity::names() const {
  std::vector<NamePair> pairs;
  if (serial) pairs.push_back({name, *serial});
  if (cable_name) {
    NamePair cable{*cable_name, cable_serial};
    if (std::none_of(pairs.begin(), pairs.end(),
                     [&](const NamePair& p) { return same_loose(p, cable); })) {
      pairs.push_back(std::move(cable));
    }
  }
  return pairs;
}

std::vector<NamePair> Identity::learn_names() const {
  std::vector<NamePair> pairs;
  if (serial) pairs.push_back({name, *serial});
  if (cable_name && cable_agrees) {
    NamePair cable{*cable_name, cable_serial};
    if (std::none_of(pairs.begin(), pairs.end(),
                     [&](const NamePair& p) { return same_loose(p, cable); })) {
      pairs.push_back(std::move(cable));
    }
  }
  return pairs;
}

bool Identity::same_as(std::string_view other_name,
                       const std::optional<std::string>& other_serial) const {
  const std::string key = key_of(name);
  if (key != key_of(other_name)) return false;
  // With no serial on either side the name decides, except for "camera": identify falls back to
  // "Camera" for a source without a name, so two of those are not taken as one.
  if (!serial && !other_serial) return key != "camera";
  if (!serial || !other_serial) return false;
  return key_of(*serial) == key_of(*other_serial);
}

bool Identity::matches_remembered(std::string_view other_name,
                                  const std::optional<std::string>& other_serial) const {
  if (same_as(other_name, other_serial)) return true;
  // The pair read over the cable counts too, compared loosely and whether or not it agrees with
  // the photos.
  return other_serial && cable_name && loose(cable_serial) == loose(*other_serial) &&
         loose(*cable_name) == loose(other_name);
}

bool Identity::shows(std::string_view other_name, std::string_view other_serial) const {
  const NamePair want{std::string(other_name), std::string(other_serial)};
  const auto pairs = names();
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const NamePair& p) { return same_loose(p, want); });
}

std::vector<const CardItem*> sample_order(const std::vector<CardItem>& items) {
  // The pointers lead into items, which must outlive the result and keep its elements in place.
  std::vector<const CardItem*> sample;
  for (const auto& item : items) {
    const auto media = item.media();
    if (media == CardMedia::Photo || media == CardMedia::Raw) sample.push_back(&item);
  }
  std::stable_sort(sample.begin(), sample.end(), [](const CardItem* a, const CardItem* b) {
    // Items with a time go first, newest ahead; at equal times a Photo precedes a Raw, then the
    // later name wins. Times are dereferenced only when both sides have one.
    if (a->modified_ms.has_value() != b->modified_ms.has_value()) return a->modified_ms.has_value();
    if (a->modified_ms && *a->modified_ms != *b->modified_ms)
      return *a->modified_ms > *b->modified_ms;
    const bool a_photo = a->media() == CardMedia::Photo;
    const bool b_photo = b->media() == CardMedia::Photo;
    if (a_photo != b_photo) return a_photo;
    return a->name > b->name;
  });
  return sample;
}

Identity identify(const std::shared_ptr<const CameraStorage>& storage,
                  const std::vector<CardItem>& items, const qor_clock::SharedClock& clock) {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  const auto sample = sample_order(items);
  for (std::size_t i = 0; i < sample.size() && i < identify_sample; ++i) {
    const auto read = read_head_guarded(storage, *sample[i], clock);
    // A stall ends the sampling, as the next photo could cost the same wait again; any other
    // failed read just moves on.
    if (read.stalled) break;
    const auto& head = read.bytes;
    if (!head) continue;
    const auto tags = qor_media::metadata::camera_tags(*head, sample[i]->ext());
    if (!tags) continue;
    if (!model) {
      make = tags->make;
      model = tags->model;
    }
    if (!serial) serial = tags->serial;
    if (model && serial) break;
  }

  Identity id;
  id.make = make;
  const DeviceTags device = storage->device_tags();
  const auto cable_name = model_name(device.make, device.model);
  const auto& cable_serial = device.serial;

  const bool photos_named = model.has_value();
  std::optional<std::string> name_make = make;
  std::optional<std::string> name_model = model;
  // The cable supplies the name when no photo had a model, yet a serial found in the photos keeps
  // its place.
  if (!photos_named && device.model) {
    name_make = device.make;
    name_model = device.model;
    if (!serial) serial = device.serial;
  }
  id.name = model_name(name_make, name_model).value_or("Camera");
  id.serial = serial;

  if (cable_name && cable_serial) {
    const std::string loose_cable = loose(*cable_name);
    const std::string loose_name = loose(id.name);
    const bool adds_nothing =
        loose_cable == loose_name && id.serial && loose(*cable_serial) == loose(*id.serial);
    if (!adds_nothing) {
      id.cable_name = cable_name;
      id.cable_serial = *cable_serial;
      // Agreement is judged only against a name from the photos, since a name taken from the cable
      // would agree with itself. The empty checks matter because an empty string is found in every
      // string.
      if (photos_named && !loose_cable.empty() && !loose_name.empty()) {
        const std::string loose_first = loose(first_word(id.name));
        // "Acme Z1" and "Acme Z1 Pro" agree because one contains the other, and "Acme Z1" and
        // "Acme Camera" agree by the first word. A first word under three characters is too short
        // to count.
        id.cable_agrees =
            loose_name.find(loose_cable) != std::string::npos ||
            loose_cable.find(loose_name) != std::string::npos ||
            (qor_text::count_scalars(loose_first) >= 3 && loose_cable.starts_with(loose_first));
      }
    }
  }
  return id;
}

}  // namespace qor_media::camera
