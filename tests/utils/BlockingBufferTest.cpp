// The bounded queue: capacity, refusing push, timed pop, pop until a deadline and the try, the wait for an
// item, batch push, and many threads at once.
#include "utils/BlockingBufferWithTimeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using CharQueue = BlockingBufferWithTimeout<char, 1024>;
using WordQueue = BlockingBufferWithTimeout<std::int16_t, 1024>;

constexpr unsigned int kGenerousMs = 10000;

std::vector<char> bytes(std::size_t count, char value = 'x')
{
    return std::vector<char>(count, value);
}

} // namespace

TEST(BlockingBuffer, CapacityComesFromTheConstructorAndPushRefusesAtOnce)
{
    struct Case
    {
        unsigned long capacity;
    };
    for (const Case& c : {Case{1}, Case{3}, Case{1024}})
    {
        CharQueue queue(c.capacity);
        EXPECT_EQ(queue.capacity(), c.capacity);
        for (unsigned long i = 0; i < c.capacity; ++i)
            ASSERT_TRUE(queue.push(char(i), 0));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(queue.push('z', 60000)); // the timeout is not waited for
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
        EXPECT_EQ(queue.size(), c.capacity);
        char item = 0;
        ASSERT_TRUE(queue.pop(item, 0));
        EXPECT_EQ(item, char(0));
        EXPECT_TRUE(queue.push('z', 0));
    }
}

TEST(BlockingBuffer, PopKeepsOrderAndTimeoutZeroIsATry)
{
    WordQueue queue;
    std::int16_t item = 77;
    EXPECT_FALSE(queue.pop(item, 0));
    EXPECT_EQ(item, 77);
    EXPECT_FALSE(queue.pop(item, 20));
    EXPECT_EQ(item, 77);
    for (std::int16_t value : {std::int16_t(-128), std::int16_t(5), std::int16_t(256)})
        ASSERT_TRUE(queue.push(value, 0));
    for (std::int16_t expected : {std::int16_t(-128), std::int16_t(5), std::int16_t(256)})
    {
        ASSERT_TRUE(queue.pop(item, 0));
        EXPECT_EQ(item, expected);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingBuffer, PopWaitsForAnItemFromAnotherThread)
{
    CharQueue queue;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.push('a', 0);
    });
    char item = 0;
    EXPECT_TRUE(queue.pop(item, kGenerousMs));
    EXPECT_EQ(item, 'a');
    producer.join();
}

// A reader with a deadline of its own waits to that deadline, never short of it, and one already passed
// still takes an item that waits.
TEST(BlockingBuffer, PopUntilWaitsToItsDeadlineAndAPassedOneIsATry)
{
    using Clock = boost::chrono::steady_clock;
    WordQueue queue;
    std::int16_t item = 0;
    const Clock::time_point deadline = Clock::now() + boost::chrono::milliseconds(30);
    EXPECT_FALSE(queue.popUntil(item, deadline));
    EXPECT_GE(Clock::now(), deadline);

    EXPECT_FALSE(queue.popUntil(item, Clock::now() - boost::chrono::milliseconds(1)));
    ASSERT_TRUE(queue.push(std::int16_t(9), 0));
    ASSERT_TRUE(queue.popUntil(item, Clock::now() - boost::chrono::milliseconds(1)));
    EXPECT_EQ(item, 9);
}

TEST(BlockingBuffer, TryPopTakesTheOldestAndNeverWaits)
{
    WordQueue queue;
    std::int16_t item = 77;
    EXPECT_FALSE(queue.tryPop(item));
    EXPECT_EQ(item, 77);
    ASSERT_TRUE(queue.push(std::int16_t(1), 0));
    ASSERT_TRUE(queue.push(std::int16_t(2), 0));
    ASSERT_TRUE(queue.tryPop(item));
    EXPECT_EQ(item, 1);
    EXPECT_EQ(queue.size(), 1u);
}

// A wait for an item ends when one comes and leaves it queued, or at its time with nothing.
TEST(BlockingBuffer, WaitForItemTakesNothing)
{
    CharQueue queue;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.waitForItem(30));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.push('a', 0);
    });
    EXPECT_TRUE(queue.waitForItem(kGenerousMs));
    producer.join();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.waitForItem(0));
    char item = 0;
    ASSERT_TRUE(queue.pop(item, 0));
    EXPECT_EQ(item, 'a');
}

TEST(BlockingBuffer, ClearDropsEverything)
{
    CharQueue queue(4);
    for (char c : {'a', 'b', 'c', 'd'})
        queue.push(c, 0);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    char item = 0;
    EXPECT_FALSE(queue.pop(item, 0));
    EXPECT_TRUE(queue.pushAll(std::begin("abcd"), std::begin("abcd") + 4, 0));
}

TEST(BlockingBuffer, BatchPushIsWholeOrNothing)
{
    struct Case
    {
        std::size_t queued;
        std::size_t batch;
        bool taken;
    };
    // Capacity 10: a batch fits the free room, or a longer one only an empty queue.
    for (const Case& c : {Case{0, 0, true}, Case{0, 10, true}, Case{0, 25, true}, Case{4, 6, true},
                          Case{4, 7, false}, Case{10, 1, false}, Case{1, 25, false}})
    {
        CharQueue queue(10);
        for (std::size_t i = 0; i < c.queued; ++i)
            ASSERT_TRUE(queue.push('q', 0));
        const auto batch = bytes(c.batch, 'b');
        EXPECT_EQ(queue.pushAll(batch.begin(), batch.end(), 0), c.taken)
            << c.queued << " queued, batch of " << c.batch;
        EXPECT_EQ(queue.size(), c.taken ? c.queued + c.batch : c.queued);
    }
}

TEST(BlockingBuffer, BatchPushWaitsForRoomThatPopsFree)
{
    CharQueue queue(8);
    const auto full = bytes(8, 'f');
    ASSERT_TRUE(queue.pushAll(full.begin(), full.end(), 0));
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char item = 0;
        for (int i = 0; i < 3; ++i)
            queue.pop(item, kGenerousMs);
    });
    const auto batch = bytes(3, 'b');
    EXPECT_TRUE(queue.pushAll(batch.begin(), batch.end(), kGenerousMs));
    consumer.join();
    EXPECT_EQ(queue.size(), 8u);
}

TEST(BlockingBuffer, BatchPushGivesUpAfterItsTimeWithNothingAdded)
{
    CharQueue queue(4);
    const auto three = bytes(3);
    ASSERT_TRUE(queue.pushAll(three.begin(), three.end(), 0));
    const auto two = bytes(2, 'n');
    EXPECT_FALSE(queue.pushAll(two.begin(), two.end(), 30));
    EXPECT_EQ(queue.size(), 3u);
}

TEST(BlockingBuffer, EightThreadsLoseAndDuplicateNothing)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 5000;
    BlockingBufferWithTimeout<int, 1024> queue(64);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> taken{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
    {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
            {
                const int value = p * kPerProducer + i;
                if (i % 2 == 0)
                {
                    while (!queue.push(value, 0))
                        std::this_thread::yield();
                }
                else
                {
                    const int one[] = {value};
                    while (!queue.pushAll(std::begin(one), std::end(one), 50))
                    {
                    }
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c)
    {
        threads.emplace_back([&] {
            int value = 0;
            while (taken.load() < kProducers * kPerProducer)
            {
                if (queue.pop(value, 20))
                {
                    seen[value].fetch_add(1);
                    taken.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(taken.load(), kProducers * kPerProducer);
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i].load(), 1) << "value " << i;
    EXPECT_EQ(queue.size(), 0u);
}
