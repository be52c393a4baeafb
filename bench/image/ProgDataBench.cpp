// Unit lookups find their segment in the ordered map, so padding's check and image comparison grow with
// the image size, not with size x segments: at a fixed 1 MiB the time per byte should stay nearly flat
// from 10 to 10 000 segments.
#include "image/ProgData.h"

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

constexpr size_t kImageBytes = 1 << 20;

// kImageBytes of data in `segments` segments separated by gaps, each on a 16-byte boundary.
ProgData makeImage(size_t segments)
{
    ProgData image(true, 1);
    const size_t segmentBytes = (kImageBytes / segments) & ~size_t{7};
    const size_t stride = (segmentBytes + 16 + 15) & ~size_t{15};
    for (size_t i = 0; i < segments; ++i)
    {
        std::vector<uint8_t> bytes(segmentBytes, static_cast<uint8_t>(i));
        image.addSegment(static_cast<int>(0x10000 + i * stride), std::move(bytes));
    }
    return image;
}

void compareBinary(benchmark::State& state)
{
    const ProgData image = makeImage(static_cast<size_t>(state.range(0)));
    const ProgData copy(image);
    for (auto _ : state)
    {
        std::ostringstream report;
        bool equal = false;
        benchmark::DoNotOptimize(image.compareBinary(copy, equal, report));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void padAndAlign(benchmark::State& state)
{
    const ProgData image = makeImage(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        ProgData padded(image);
        state.ResumeTiming();
        benchmark::DoNotOptimize(padded.padAndAlign(16, 16));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void getVal(benchmark::State& state)
{
    const ProgData image = makeImage(static_cast<size_t>(state.range(0)));
    const unsigned bottom = image.getBottomAddress();
    const unsigned top = image.getTopAddress();
    unsigned address = bottom;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(image.getVal(address));
        address = address + 4099 < top ? address + 4099 : bottom + (address + 4099 - top);
    }
}

} // namespace

BENCHMARK(compareBinary)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(padAndAlign)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(getVal)->Arg(10)->Arg(1000)->Arg(10000);

BENCHMARK_MAIN();
