/*
 * Checks how a channel ends: queued values still arrive after their sender has gone, and each side
 * can tell that the other has left.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace vorlane;

TEST(Channel, SenderAndReceiverSeeEachOtherGo) {
  auto [tx, rx] = channel<int>();
  std::optional<Sender<int>> tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  std::thread late([s = *tx2]() mutable { s.send(2); });
  late.join();
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  // The queue is empty but tx still lives, so this times out.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_FALSE(rx.closed());
  { auto dropped = std::move(tx); }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv(), std::nullopt);  // does not block once every sender is gone

  auto [tx3, rx3] = channel<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(3));
}
