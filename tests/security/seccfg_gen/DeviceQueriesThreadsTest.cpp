// The process-wide peripheral list is built once, whoever asks first.
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Starts several threads that query device data at once, to show that the shared peripheral list
// has one address for every caller and that flasher footprints come out complete on each thread.
// Each thread writes its own preallocated element, and results are read after all joins, so the
// tests need no lock.
TEST(DeviceQueriesThreads, ConcurrentFirstCallersShareOneList)
{
    constexpr int kThreads = 8;
    std::vector<const std::vector<SecurityPeripheralExtent>*> seen(kThreads, nullptr);
    std::vector<size_t> sizes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Must bind by reference, because a copy would have its own address in every thread.
            const auto& extents = devicePeripheralExtents();
            seen[i] = &extents;
            sizes[i] = extents.size();
        });
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i)
    {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(sizes[i], 238u);
    }
}

// Each call here asks for the same device, so an incomplete or mixed result would show as a count
// other than 22.
TEST(DeviceQueriesThreads, FootprintsOnSeveralThreadsAreIndependent)
{
    std::vector<size_t> counts(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { counts[i] = deviceFlasherFootprint("29H85xTU9,TU8").peripherals.size(); });
    for (auto& thread : threads)
        thread.join();
    for (size_t count : counts)
        EXPECT_EQ(count, 22u);
}

} // namespace
