#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace crcoracle
{
// Runs a small Python program with Debian's interpreter (which has the Debian modules, such as crcmod) on
// `input` as its standard input and returns what it printed.
inline std::string runPython(const std::string& program, const std::string& input)
{
    const std::string base = ::testing::TempDir() + "crc-oracle-" + std::to_string(::getpid());
    const std::string inputPath = base + ".txt";
    const std::string programPath = base + ".py";
    for (const auto& [path, text] : {std::pair{inputPath, input}, std::pair{programPath, program}})
    {
        FILE* file = std::fopen(path.c_str(), "w");
        if (!file)
            return std::string();
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    std::string output;
    if (FILE* pipe = ::popen(("/usr/bin/python3 " + programPath + " < " + inputPath).c_str(), "r"))
    {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        ::pclose(pipe);
    }
    std::remove(inputPath.c_str());
    std::remove(programPath.c_str());
    return output;
}
} // namespace crcoracle
