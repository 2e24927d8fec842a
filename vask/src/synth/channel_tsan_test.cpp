#include "vask/src/synth/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace vask::synth {
namespace {

TEST(Channel, KeepsOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> tx2 = tx.clone();
  // 200 items through a channel of 4 from two threads: each sender's items
  // arrive in its own order, and the end comes only after both are released.
  std::thread a([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::thread b([tx = std::move(tx2)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(1000 + i));
  });
  int next_a = 0, next_b = 1000, count = 0;
  while (std::optional<int> v = rx.recv()) {
    if (*v < 1000) EXPECT_EQ(*v, next_a++);
    else EXPECT_EQ(*v, next_b++);
    ++count;
  }
  EXPECT_EQ(count, 200);
  EXPECT_FALSE(rx.recv().has_value());  // stays ended
  a.join();
  b.join();
}

TEST(Channel, TryRecvTellsEmptyFromEnded) {
  auto [tx, rx] = make_channel<int>(2);
  auto p = rx.try_recv();
  EXPECT_FALSE(p.item.has_value());
  EXPECT_FALSE(p.closed);
  ASSERT_TRUE(tx.send(7));
  tx.reset();
  p = rx.try_recv();  // queued items outlive the last sender
  ASSERT_TRUE(p.item.has_value());
  EXPECT_EQ(*p.item, 7);
  p = rx.try_recv();
  EXPECT_FALSE(p.item.has_value());
  EXPECT_TRUE(p.closed);
}

TEST(Channel, ReleasingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));  // now full
  std::atomic<bool> result{true};
  std::latch started(1);
  std::thread sender([&, tx = std::move(tx)]() mutable {
    started.count_down();
    result = tx.send(std::make_unique<int>(2));  // blocks until the receiver goes
  });
  started.wait();
  rx.reset();
  sender.join();
  EXPECT_FALSE(result.load());
  EXPECT_FALSE(rx.held());
}

// A send that does not wait queues when there is room and otherwise
// leaves its item as it was: full while another sender's items fill the
// channel, closed once the receiver is gone.
TEST(Channel, TrySendQueuesOnlyWhenThereIsRoom) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  Sender<std::unique_ptr<int>> other = tx.clone();
  ASSERT_TRUE(other.send(std::make_unique<int>(1)));
  auto item = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(item), Sender<std::unique_ptr<int>>::TrySend::kFull);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*rx.recv().value(), 1);
  EXPECT_EQ(tx.try_send(item), Sender<std::unique_ptr<int>>::TrySend::kSent);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(*rx.recv().value(), 2);
  rx.reset();
  item = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(item), Sender<std::unique_ptr<int>>::TrySend::kClosed);
  EXPECT_NE(item, nullptr);
  Sender<std::unique_ptr<int>> empty;
  EXPECT_EQ(empty.try_send(item), Sender<std::unique_ptr<int>>::TrySend::kClosed);
}

TEST(Channel, UnboundedSendNeverWaitsAndFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  rx.reset();
  EXPECT_FALSE(tx.send(1));
  Sender<int> empty;
  EXPECT_FALSE(empty.send(1));
  Receiver<int> none;
  EXPECT_FALSE(none.recv().has_value());
}

TEST(Channel, BlockedReceiverSeesTheEnd) {
  auto [tx, rx] = make_channel<int>(16);
  std::latch waiting(1);
  std::thread reader([&, rx = std::move(rx)]() mutable {
    waiting.count_down();
    EXPECT_FALSE(rx.recv().has_value());
  });
  waiting.wait();
  tx.reset();
  reader.join();
}

}  // namespace
}  // namespace vask::synth
