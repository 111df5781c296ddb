/*
 * Pins down how a camera's model and serial are drawn from the text a USB device gives about
 * itself. The cases cover serials too common to identify a device, the markers that introduce a
 * serial inside a description, and how a separately reported serial is combined with the
 * description.
 */
#include <gtest/gtest.h>

#include "qor/media/camera/identity.hpp"

namespace qor_media::camera {
namespace {

TEST(Cable, GenericSerials) {
  // Repeated characters, runs counting up from 0, 1 or A, placeholder words, and text with no
  // letter or digit are all generic, whatever their case.
  for (const char* generic :
       {"0000", "FFFFFFFF", "123456", "0123456789abcdef", "1234567890", "ABCDEF", "abcdefg", "none",
        "Serial Number", "NOT AVAILABLE", "", "--", "No-Serial"}) {
    EXPECT_TRUE(is_generic_serial(generic)) << generic;
  }
  // Near misses count as real: "1234568" skips the 7, and "012345678901" goes on past 9.
  for (const char* real :
       {"A1B2", "X", "12", "1234568", "0123456789ABCDEF0", "ABC123", "012345678901"}) {
    EXPECT_FALSE(is_generic_serial(real)) << real;
  }
}

TEST(Cable, Descriptions) {
  using namespace std::literals;
  struct Case {
    std::string_view text;
    std::optional<std::string> model;
    std::optional<std::string> serial;
  };
  // The sv suffix keeps the trailing NUL inside the view; a plain literal would end before it, and
  // the trimming would go untested.
  const Case cases[] = {
      {"Canon Digital Camera, Serial: ABC123", "Canon Digital Camera", "ABC123"},
      {"  Canon Digital Camera (S/N: XY99)\0"sv, "Canon Digital Camera", "XY99"},
      {"NIKON DSC Z 6 Serial Number: 3001234; rest", "NIKON DSC Z 6", "3001234"},
      {"Nikon serial_number=3001", "Nikon", "number=3001"},  // "_" ends the marker "serial"
      {"Snapper SN 0000", "Snapper",
       std::nullopt},  // "sn" inside a word is not a marker; 0000 is generic
      {"Camera serialx: 9", "Camera serialx: 9", std::nullopt},
      {"Camera SN:", "Camera SN", std::nullopt},
      {"USB Card Reader SN:1234", std::nullopt, std::nullopt},
      {"External", std::nullopt, std::nullopt},
      {"Generic Mass Storage", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"Ñikon Çamera Serial: ÅB12", "Ñikon Çamera", "ÅB12"},
  };
  for (const auto& c : cases) {
    const auto tags = parse_cable_description(c.text);
    EXPECT_FALSE(tags.make) << c.text;
    EXPECT_EQ(tags.model, c.model) << c.text;
    EXPECT_EQ(tags.serial, c.serial) << c.text;
  }
}

TEST(Cable, UsbDeviceTags) {
  // A description that names no camera, or none at all, discards the serial too.
  EXPECT_EQ(usb_device_tags("USB Card Reader", "A1B2C3D4"), DeviceTags{});
  EXPECT_EQ(usb_device_tags(std::nullopt, "A1B2C3D4"), DeviceTags{});
  EXPECT_EQ(usb_device_tags("Canon EOS R6", " 0312 "),
            (DeviceTags{.model = "Canon EOS R6", .serial = "0312"}));
  // A generic serial is dropped while the model stays.
  EXPECT_EQ(usb_device_tags("Canon EOS R6", "000000000000"), (DeviceTags{.model = "Canon EOS R6"}));
  // A serial inside the description wins over the one passed separately.
  EXPECT_EQ(usb_device_tags("Canon EOS R6 SN: 777A", "0312"),
            (DeviceTags{.model = "Canon EOS R6", .serial = "777A"}));
}

}  // namespace
}  // namespace qor_media::camera
