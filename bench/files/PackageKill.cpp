// Writers killed at random moments: a child process rewrites a package in a loop, alternating two
// payloads, and is killed with SIGKILL; after each kill the package must be the complete old or new
// container. After the last kill one more write must leave no temporary file behind. Prints the counts
// and the median time of one write; exits 1 when a package was torn or a temporary file stayed.
//   bench_package_kill <scratch directory> <payload bytes> <kills>
#include "DriverFiles.h"

#include "hex/SynchronizedRazIo.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kTimeoutMs = 10000;

std::string readAll(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writePackage(const boost::filesystem::path& path, const std::string& payload)
{
    SynchronizedRazIo io(path);
    return io.write(payload, "", "", kTimeoutMs, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return driverFailure(argv[0], "usage: bench_package_kill <scratch directory> <payload bytes> <kills>");
    const boost::filesystem::path directory = argv[1];
    const size_t payloadBytes = std::stoul(argv[2]);
    const int kills = std::stoi(argv[3]);
    boost::filesystem::create_directories(directory);
    const boost::filesystem::path package = directory / "package.raz";

    std::mt19937 random(21);
    std::string first(payloadBytes, '\0');
    std::string second(payloadBytes, '\0');
    for (auto* payload : {&first, &second})
        std::generate(payload->begin(), payload->end(), [&] { return static_cast<char>(random()); });

    // The two containers as written, and the time one write takes.
    std::vector<double> writeMs;
    std::string texts[2];
    for (int i = 0; i < 2; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        if (!writePackage(package, i == 0 ? second : first))
            return driverFailure(argv[0], "Unable to write the package.");
        writeMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        texts[i] = readAll(package);
    }
    std::sort(writeMs.begin(), writeMs.end());
    const double oneWriteMs = writeMs.back();

    // Kills land anywhere within about two writes.
    std::uniform_int_distribution<int> delayUs(0, static_cast<int>(oneWriteMs * 2000) + 1);
    int old = 0;
    int fresh = 0;
    int torn = 0;
    int killedWithTemporary = 0;
    for (int kill = 0; kill < kills; ++kill)
    {
        const std::string before = readAll(package);
        std::fflush(nullptr);
        const pid_t writer = ::fork();
        if (writer < 0)
            return driverFailure(argv[0], "fork failed");
        if (writer == 0)
        {
            for (unsigned round = 0;; ++round)
                writePackage(package, round % 2 == 0 ? second : first);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        const std::string after = readAll(package);
        if (after != texts[0] && after != texts[1])
            ++torn;
        else if (after == before)
            ++old;
        else
            ++fresh;
        const auto entries = std::distance(boost::filesystem::directory_iterator(directory),
            boost::filesystem::directory_iterator());
        if (entries > 1)
            ++killedWithTemporary;
    }

    if (!writePackage(package, first))
        return driverFailure(argv[0], "Unable to write the package after the kills.");
    const auto left = std::distance(boost::filesystem::directory_iterator(directory),
                          boost::filesystem::directory_iterator())
        - 1;
    std::cout << "package kill: " << payloadBytes / 1024 << " KiB payload, " << texts[0].size() / 1024
              << " KiB container, one write " << static_cast<long>(oneWriteMs) << " ms; " << kills
              << " kills: " << old << " old, " << fresh << " new, " << torn << " torn; " << killedWithTemporary
              << " left a temporary file, " << left << " left after the next write" << std::endl;
    boost::filesystem::remove_all(directory);
    return torn == 0 && left == 0 ? 0 : 1;
}
