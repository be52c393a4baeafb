// The simulated target keeps memory as an ordered map of units. The GDB server loads whole images into it,
// so one call's worth of units (65,535, the most a call moves) is read and written here against a flat
// vector, fresh and once every unit exists, to know the map's cost per unit.
#include "kxemu/emu/sim_emu/SimEmuAdapter.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

namespace
{

constexpr unsigned short kUnits = 65535;
constexpr unsigned kBase = 0x80000;
// A 16-bit chip with flash elsewhere, so that every write goes through the region check.
const char* const kChannel = R"(sim:{"chip":{"architecture":{"data_width_bytes":2},"memory":{"flash":{"banks":[)"
                             R"({"sectors":[{"range":[0,4095]},{"range":[4096,8191]},{"range":[8192,16383]}]}]}}}})";

std::vector<unsigned short> pattern()
{
    std::vector<unsigned short> units(kUnits);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<unsigned short>(i * 7);
    return units;
}

void simWriteFresh(benchmark::State& state)
{
    std::vector<unsigned short> units = pattern();
    for (auto _ : state)
    {
        state.PauseTiming();
        auto* adapter = new SimEmuAdapter(kChannel);
        state.ResumeTiming();
        if (!adapter->writeMemory(kBase, units.data(), kUnits))
            std::abort();
        state.PauseTiming();
        adapter->destroy();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUnits);
}

void simWriteOver(benchmark::State& state)
{
    std::vector<unsigned short> units = pattern();
    SimEmuAdapter adapter(kChannel);
    adapter.writeMemory(kBase, units.data(), kUnits);
    for (auto _ : state)
        if (!adapter.writeMemory(kBase, units.data(), kUnits))
            std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUnits);
}

void simRead(benchmark::State& state)
{
    std::vector<unsigned short> units = pattern();
    SimEmuAdapter adapter(kChannel);
    adapter.writeMemory(kBase, units.data(), kUnits);
    std::vector<unsigned short> back(kUnits);
    for (auto _ : state)
    {
        if (!adapter.readMemory(kBase, back.data(), kUnits))
            std::abort();
        benchmark::DoNotOptimize(back.data());
    }
    if (back != units)
        std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUnits);
}

void vectorWrite(benchmark::State& state)
{
    std::vector<unsigned short> units = pattern();
    std::vector<unsigned short> memory(kUnits, 0xFFFF);
    for (auto _ : state)
    {
        std::copy(units.begin(), units.end(), memory.begin());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUnits);
}

void vectorRead(benchmark::State& state)
{
    const std::vector<unsigned short> memory = pattern();
    std::vector<unsigned short> back(kUnits);
    for (auto _ : state)
    {
        std::copy(memory.begin(), memory.end(), back.begin());
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUnits);
}

} // namespace

BENCHMARK(simWriteFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(simWriteOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(simRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(vectorWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(vectorRead)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
