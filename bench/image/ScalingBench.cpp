// Growth of the Intel hex reader and of padAndAlign with image size (1, 4, 16 MiB) and segment count
// (10, 1 000, 100 000): time per byte should stay flat across sizes and grow at most like log n
// across segment counts.
#include "image/HexData.h"
#include "image/ProgData.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// `imageBytes` of data split into `segments` segments with odd-sized gaps between them, so that padding
// has fills to make; the bytes are pseudo-random with a fixed seed.
ProgData makeImage(size_t imageBytes, size_t segments)
{
    ProgData image(true, 1);
    const size_t segmentBytes = (imageBytes / segments) & ~size_t{7};
    const size_t stride = segmentBytes + 24 + 5;
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < segments; ++i)
    {
        std::vector<uint8_t> bytes(segmentBytes);
        for (uint8_t& byte : bytes)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<uint8_t>(state);
        }
        image.addSegment(static_cast<int>(0x10000 + i * stride), std::move(bytes));
    }
    return image;
}

void setCounters(benchmark::State& state, size_t imageBytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * imageBytes));
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(state.iterations() * imageBytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The file reader, as ProgData::getFromHexFile uses it, on a file written once per argument pair.
void readHex(benchmark::State& state)
{
    const auto imageBytes = static_cast<size_t>(state.range(0)) << 20;
    const std::filesystem::path path = std::filesystem::temp_directory_path()
        / ("tvx-scaling-" + std::to_string(::getpid()) + "-" + std::to_string(state.range(0)) + "-"
           + std::to_string(state.range(1)) + ".hex");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << HexData::encode(makeImage(imageBytes, static_cast<size_t>(state.range(1))));
    }
    for (auto _ : state)
    {
        HexData reader(true, 1);
        if (!reader.load(path.string()))
            state.SkipWithError("hex file not read");
        benchmark::DoNotOptimize(reader.mProgData->mSegments.size());
    }
    std::filesystem::remove(path);
    setCounters(state, imageBytes);
}

void padAndAlignScaling(benchmark::State& state)
{
    const auto imageBytes = static_cast<size_t>(state.range(0)) << 20;
    const ProgData image = makeImage(imageBytes, static_cast<size_t>(state.range(1)));
    for (auto _ : state)
    {
        state.PauseTiming();
        ProgData padded(image);
        state.ResumeTiming();
        if (!padded.padAndAlign(64, 16))
            state.SkipWithError("padAndAlign failed");
    }
    setCounters(state, imageBytes);
}

void scalingArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"MiB", "segments"});
    for (const int64_t mebibytes : {1, 4, 16})
        for (const int64_t segments : {10, 1000, 100000})
            benchmark->Args({mebibytes, segments});
    benchmark->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(readHex)->Apply(scalingArguments);
BENCHMARK(padAndAlignScaling)->Apply(scalingArguments);

BENCHMARK_MAIN();
