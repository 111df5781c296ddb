#pragma once
// Every sample message written as a frame, read back by the frame reader
// and decoded to an equal message.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "qor/net/frame/frame.hpp"

namespace qor_net::msg::testing {

template <class Msg>
void expect_frame_round_trips(const std::vector<Msg>& samples) {
  for (const Msg& msg : samples) {
    const auto m = msg.to_map();
    auto bytes = frame::encode_frame(m);
    ASSERT_TRUE(bytes);
    auto body = frame::decode_body(std::span(*bytes).subspan(4));
    ASSERT_TRUE(body);
    auto back = Msg::decode(*body);
    ASSERT_TRUE(back) << back.error() << " in " << m;
    EXPECT_EQ(*back, msg) << m;
  }
}

}  // namespace qor_net::msg::testing
