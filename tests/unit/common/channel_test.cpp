// The channel's blocking receive that a stop request ends.
#include <gtest/gtest.h>

#include <thread>

#include "common/channel.h"

namespace voxlane {
namespace {

TEST(ChannelRecvWithStop, GetsItemsThenEndsOnStopOrWhenTheLastSenderLeaves) {
  auto [tx, rx] = Channel<int>::make();
  std::stop_source stop;
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.recv(stop.get_token()), 1);

  // A receiver blocked with nothing queued is woken by the stop request.
  std::optional<int> got = 7;
  std::thread waiter([&] { got = rx.recv(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(rx.closed()) << "a stop is not a closed channel";

  // An item queued before the stop is still handed out; then a stopped receive returns at once.
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.recv(stop.get_token()), 2);
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);

  // Without a stop, the last sender leaving ends a blocked receive.
  std::stop_source never;
  std::thread closer([tx = std::move(tx)]() mutable { tx.reset(); });
  EXPECT_EQ(rx.recv(never.get_token()), std::nullopt);
  closer.join();
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace voxlane
