// Runs a libFuzzer harness without libFuzzer, for the normal test build: every file of the folders given
// (seeds, inputs that once found a fault) once, then seeded random mutations of them for a few seconds.
// A fault shows as the sanitizer's report or an abort, as under the fuzzer. The program holds every
// harness (FuzzSmokeHarnesses.h); --harness names the one to run.
//   fuzz_smoke --harness=<name> [--seconds=N] [--seed=N] [--max-len=N] <file or folder>...
#include "FuzzSmokeHarnesses.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

int (*harness)(const uint8_t* data, size_t size) = nullptr;

using Input = std::vector<uint8_t>;

Input readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void collect(const std::filesystem::path& path, std::vector<Input>& inputs)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end()); // the same order, so the same mutations, on every run
        for (const auto& file : files)
            inputs.push_back(readFile(file));
    }
    else if (std::filesystem::is_regular_file(path, error))
        inputs.push_back(readFile(path));
}

bool run(const Input& input)
{
    // A copy of exactly the input's size, so that reading past its end shows under the sanitizer.
    auto* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
    if (!input.empty())
        std::memcpy(copy, input.data(), input.size());
    harness(copy, input.size());
    std::free(copy);
    return true;
}

// One of libFuzzer's simpler mutations: flip a bit, set a byte to an interesting value, insert, erase,
// repeat a piece, or splice in a piece of another input.
void mutate(Input& input, const std::vector<Input>& inputs, std::mt19937& random, size_t maxLength)
{
    auto pick = [&random](size_t bound) { return bound == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, bound - 1)(random); };
    static const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, '0', '9', 'A', 'F', '"', '<', '>',
                                          '{', '}', '[', ']', ':', ',', '\n', ' '};
    switch (pick(6))
    {
    case 0:
        if (!input.empty())
            input[pick(input.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
    case 1:
        if (!input.empty())
            input[pick(input.size())] = interesting[pick(sizeof interesting)];
        break;
    case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                     static_cast<uint8_t>(pick(256)));
        break;
    case 3:
        if (!input.empty())
        {
            const size_t at = pick(input.size());
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + 1 + pick(std::min<size_t>(16, input.size() - at))));
        }
        break;
    case 4:
        if (!input.empty())
        {
            const size_t at = pick(input.size());
            const size_t length = 1 + pick(std::min<size_t>(64, input.size() - at));
            const Input piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                              input.begin() + static_cast<std::ptrdiff_t>(at + length));
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), piece.begin(), piece.end());
        }
        break;
    default: {
        const Input& other = inputs[pick(inputs.size())];
        if (!other.empty())
        {
            const size_t at = pick(other.size());
            const size_t length = 1 + pick(std::min<size_t>(64, other.size() - at));
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                         other.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        break;
    }
    }
    if (input.size() > maxLength)
        input.resize(maxLength);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 2;
    unsigned seed = 1;
    size_t maxLength = 4096;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument.rfind("--harness=", 0) == 0)
        {
            for (const FuzzSmokeHarness* row = fuzzSmokeHarnesses; row->name != nullptr; ++row)
                if (argument.compare(10, std::string::npos, row->name) == 0)
                    harness = row->run;
            if (harness == nullptr)
            {
                std::fprintf(stderr, "no harness %s\n", argument.c_str() + 10);
                return 2;
            }
        }
        else if (argument.rfind("--seconds=", 0) == 0)
            seconds = std::atof(argument.c_str() + 10);
        else if (argument.rfind("--seed=", 0) == 0)
            seed = static_cast<unsigned>(std::strtoul(argument.c_str() + 7, nullptr, 10));
        else if (argument.rfind("--max-len=", 0) == 0)
            maxLength = std::strtoul(argument.c_str() + 10, nullptr, 10);
        else
            collect(argument, inputs);
    }
    if (harness == nullptr)
    {
        std::fprintf(stderr, "no --harness given\n");
        return 2;
    }
    if (inputs.empty())
    {
        std::fprintf(stderr, "no inputs found\n");
        return 2;
    }
    for (const Input& input : inputs)
        run(input);
    const size_t given = inputs.size();

    std::mt19937 random(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t executions = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        Input input = inputs[std::uniform_int_distribution<size_t>(0, inputs.size() - 1)(random)];
        const int rounds = 1 + static_cast<int>(random() % 4);
        for (int round = 0; round < rounds; ++round)
            mutate(input, inputs, random, maxLength);
        run(input);
        ++executions;
    }
    std::printf("%zu inputs and %zu mutations: no fault\n", given, executions);
    return 0;
}
