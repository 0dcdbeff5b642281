/*
 * Checks a bounded channel between threads: waiting sends, blocking and polled receives, batch
 * takes, and the ways a stream ends. Sends wait while the queue is full; a poll that finds nothing
 * returns Pending and leaves a callback that the next event calls. The stream ends as Ended once
 * the senders are released and the queue is empty, or as Abandoned after an abort or a missing
 * completion. A last test checks the layout of new UUIDs.
 */
#include "oxa/network/sending_geometry/channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/network/sending_geometry/uuid.hpp"

namespace oxa::network::sending_geometry {
namespace {

using Channel = BoundedChannel<int>;
using namespace std::chrono_literals;

TEST(BoundedChannel, TheSendPastCapacityWaitsUntilAnItemIsTaken) {
  auto [tx, rx] = Channel::create(200);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.send(i));
  // Returns at once on a full queue, where send would wait.
  EXPECT_FALSE(tx.try_send(200));
  std::atomic<bool> sent{false};
  std::thread producer([&, t = tx]() mutable {
    ASSERT_TRUE(t.send(200));
    sent = true;
  });
  // Gives the producer time to reach the full queue. On a slow machine it may not have started
  // yet, but then sent is false as well, so the check cannot fail by timing.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  std::optional<int> item;
  ASSERT_EQ(rx.recv(item), Channel::Status::Item);
  EXPECT_EQ(*item, 0);
  producer.join();
  EXPECT_TRUE(sent.load());
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(rx.recv(item), Channel::Status::Item);
    EXPECT_EQ(*item, i);  // queue order, the late send last
  }
}

TEST(BoundedChannel, EndsWhenTheLastSenderIsReleasedAndTheQueueIsEmpty) {
  auto [tx, rx] = Channel::create(4);
  Channel::Sender copy = tx;
  ASSERT_TRUE(tx.send(1));
  tx.release();
  std::optional<int> item;
  EXPECT_EQ(rx.recv(item), Channel::Status::Item);
  EXPECT_EQ(rx.poll(item, nullptr), Channel::Status::Pending);  // the copy still counts
  copy.release();
  EXPECT_EQ(rx.recv(item), Channel::Status::Ended);
}

// The queued item is still delivered in both runs; completion decides just the status that follows
// it. complete() has to come before the release.
TEST(BoundedChannel, AStreamThatMustBeCompletedIsAbandonedWithoutCompletion) {
  for (bool complete : {false, true}) {
    auto [tx, rx] = Channel::create(4, /*requires_completion=*/true);
    ASSERT_TRUE(tx.send(7));
    if (complete) tx.complete();
    tx.release();
    std::optional<int> item;
    EXPECT_EQ(rx.recv(item), Channel::Status::Item);
    EXPECT_EQ(rx.recv(item), complete ? Channel::Status::Ended : Channel::Status::Abandoned);
  }
}

TEST(BoundedChannel, AGoneReceiverFailsWaitingAndLaterSendsAndHandsTheItemBack) {
  auto [tx, rx] = Channel::create(1);
  ASSERT_TRUE(tx.send(1));
  // The queue is full and nobody receives, so this send returns only because of the close.
  std::thread blocked([t = tx]() mutable {
    auto r = t.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 2);
  });
  // Makes it likely that the close meets a waiting send. If the close comes first, the send fails
  // in the same way.
  std::this_thread::sleep_for(10ms);
  rx.close();
  blocked.join();
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(tx.is_open());
}

TEST(BoundedChannel, AbortWakesAPollingReceiverAndFailsSenders) {
  auto [tx, rx] = Channel::create(2, true);
  std::atomic<int> woken{0};
  std::optional<int> item;
  EXPECT_EQ(rx.poll(item, [&] { ++woken; }), Channel::Status::Pending);
  rx.aborter().abort();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(rx.poll(item, nullptr), Channel::Status::Abandoned);
  EXPECT_FALSE(tx.send(1));
}

TEST(BoundedChannel, APendingPollIsWokenByASendAndByTheLastRelease) {
  auto [tx, rx] = Channel::create(2);
  std::atomic<int> woken{0};
  std::optional<int> item;
  EXPECT_EQ(rx.poll(item, [&] { ++woken; }), Channel::Status::Pending);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(rx.poll(item, [&] { ++woken; }), Channel::Status::Item);
  EXPECT_EQ(rx.poll(item, [&] { ++woken; }), Channel::Status::Pending);
  tx.release();
  // Two wakes for two pending polls: the callback passed to the poll that returned an item adds
  // none.
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(rx.poll(item, nullptr), Channel::Status::Ended);
}

// A batch take waits for nothing, hands items over in queue order and at
// most as many as asked, and frees every sender that waits on the full queue.
TEST(BoundedChannel, ABatchTakeKeepsTheOrderAndFreesTheWaitingSenders) {
  auto [tx, rx] = Channel::create(4);
  std::vector<int> got;
  std::atomic<bool> woken{false};
  EXPECT_EQ(rx.poll_some(got, 3, [&] { woken = true; }), Channel::Status::Pending);
  EXPECT_TRUE(got.empty());
  // Fills the capacity of 4, so the two producers below have to wait.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_TRUE(woken.load());
  std::atomic<int> sent{0};
  std::vector<std::thread> producers;
  for (int i = 4; i < 6; ++i)
    producers.emplace_back([&, i, t = tx]() mutable {
      ASSERT_TRUE(t.send(i));
      ++sent;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 0);
  // Takes 0, 1 and 2 and leaves 3 queued, which makes room for three. Waking just one sender here
  // would leave the other waiting and the join below would hang.
  EXPECT_EQ(rx.poll_some(got, 3, nullptr), Channel::Status::Item);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  for (auto& p : producers) p.join();  // both found room after the one take
  EXPECT_EQ(sent.load(), 2);
  tx.release();
  // New items are appended to got. Asked for ten, it returns the three that are there: 3 and the
  // two late sends.
  EXPECT_EQ(rx.poll_some(got, 10, nullptr), Channel::Status::Item);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3], 3);
  std::vector<int> late(got.begin() + 4, got.end());  // the two senders raced
  std::sort(late.begin(), late.end());
  EXPECT_EQ(late, (std::vector<int>{4, 5}));
  EXPECT_EQ(rx.poll_some(got, 10, nullptr), Channel::Status::Ended);
  EXPECT_EQ(got.size(), 6u);
}

TEST(Uuid, VersionFourRfc4122AndDifferentEachTime) {
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
    // binary 10.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    const std::string text = uuid_text(id);
    EXPECT_EQ(text.size(), 36u);
    // Eight digits, a dash, four digits and a dash come first, so position 14 is the version
    // digit.
    EXPECT_EQ(text[14], '4');
  }
}

}  // namespace
}  // namespace oxa::network::sending_geometry
