// Writes the RAZ container seeds with the project's own writer: plain, protected with "aes2" at the
// smallest work, signed with the seed key, and both. Each file gets the harness's mode byte in front.
// Usage: raz_seed_writer <output folder> <Base64 private key>
#include "hex/SynchronizedRazIo.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: raz_seed_writer <output folder> <Base64 private key>\n";
        return 2;
    }
    const boost::filesystem::path folder = argv[1];
    const std::string privateKey = argv[2];
    const std::string payload = R"({"image":"seed","words":[1,2,3]})";
    SynchronizedRazIo::ProtectionSpec cheap;
    cheap.iterations = 1;
    cheap.memory = 1024;
    cheap.parallelism = 1;
    struct Seed
    {
        const char* name;
        char mode;
        const char* passphrase;
        bool signed_;
    } seeds[] = {
        {"plain", 0, "", false},
        {"aes2", 1, "fuzz-passphrase", false},
        {"signed", 2, "", true},
        {"aes2-signed", 3, "fuzz-passphrase", true},
    };
    const boost::filesystem::path scratch = folder / "scratch.raz";
    for (const Seed& seed : seeds)
    {
        SynchronizedRazIo io(scratch);
        SynchronizedRazIo::IoError_t error = SynchronizedRazIo::IoOk;
        if (!io.write(payload, seed.passphrase, seed.signed_ ? privateKey : "", 5000, &error, cheap))
        {
            std::cerr << seed.name << ": " << io.lastError << "\n";
            return 1;
        }
        std::ifstream in(scratch.string(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out((folder / seed.name).string(), std::ios::binary | std::ios::trunc);
        out << seed.mode << text;
    }
    boost::filesystem::remove(scratch);
    return 0;
}
