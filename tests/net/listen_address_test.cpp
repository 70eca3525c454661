// SPDX-License-Identifier: Apache-2.0
// The "host:port" texts a listener accepts, and the ones it refuses naming the text.
#include "quonserver/net/listen_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quonserver::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ListenAddress, Texts) {
  EXPECT_EQ(parseListenAddress("127.0.0.1:9464"),
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9464));
  EXPECT_EQ(parseListenAddress("[::1]:0"), tcp::endpoint(asio::ip::make_address("::1"), 0));
  EXPECT_EQ(parseListenAddress("0.0.0.0:65535").port(), 65535);
  EXPECT_TRUE(parseListenAddress("localhost:9464").address().is_loopback());
  for (const char* bad :
       {"", "9464", "127.0.0.1", "127.0.0.1:", ":9464", "127.0.0.1:65536", "127.0.0.1:94x4",
        "127.0.0.1:-1", "::1:9464", "[::1]", "host.invalid:9464"}) {
    try {
      parseListenAddress(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("\"" + std::string(bad) + "\": ")) << e.what();
    }
  }
}

}  // namespace
}  // namespace quonserver::net
