// Package round trip: an aes2-protected package built from a flat binary image and read back to a flat
// binary, the counterpart of `argon2` + `openssl enc -aes-256-cbc` + `base64` each way. With --derive-only
// it runs just the two Argon2id derivations (one per direction) with the default parameters, the
// deliberate share of the cost.
#include "DriverFiles.h"

#include "core/RazBuilder.h"
#include "hex/RazAes2.h"
#include "image/ByteBlock.h"

#include <boost/make_shared.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The recipe of the package tests: one loader entry, default protection parameters.
constexpr char kRecipe[] = R"({"global":{"speed":4},"editor":{"view":1},"loaders":[{"loader":{"name":"fk"}}]})";

template <typename Bytes>
bool readWholeFile(const std::string& path, Bytes& text)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    reserveAdvised(text, static_cast<size_t>(in.tellg()));
    text.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(in);
}

// The passphrase file's first line, so that the secret never appears on a command line.
bool readPassphrase(const std::string& path, std::string& passphrase)
{
    if (!readWholeFile(path, passphrase))
        return false;
    passphrase.resize(passphrase.find('\n') == std::string::npos ? passphrase.size() : passphrase.find('\n'));
    return !passphrase.empty();
}

int deriveTwice(const char* program, const std::string& passphrase)
{
    Aes2Params params;
    params.kdf = kAes2Kdf;
    params.salt.assign(kAes2SaltBytesWritten, 0x5A);
    params.iterations = kAes2DefaultIterations;
    params.memory = kAes2DefaultMemory;
    params.parallelism = kAes2DefaultParallelism;
    for (int direction = 0; direction < 2; ++direction)
    {
        Botan::secure_vector<uint8_t> material;
        std::string error;
        if (!deriveAes2Material(passphrase, params, material, error))
            return driverFailure(program, error);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--derive-only")
    {
        std::string passphrase;
        if (!readPassphrase(argv[2], passphrase))
            return driverFailure(argv[0], "Unable to read the passphrase file.");
        return deriveTwice(argv[0], passphrase);
    }
    if (argc != 6)
        return driverFailure(argv[0],
            "usage: bench_package_round_trip <image.bin> <chip.json> <passphrase file> <out.raz> <back.bin>\n"
            "       bench_package_round_trip --derive-only <passphrase file>");
    std::vector<uint8_t> imageBytes;
    std::string chipText;
    std::string passphrase;
    if (!readWholeFile(argv[1], imageBytes) || !readWholeFile(argv[2], chipText))
        return driverFailure(argv[0], "Unable to read the image or the chip definition.");
    if (!readPassphrase(argv[3], passphrase))
        return driverFailure(argv[0], "Unable to read the passphrase file.");

    {
        // The builder and its images go before the package is read back, as in a program that builds and
        // one that reads.
        RazBuilder builder;
        builder.mImage = boost::make_shared<ProgData>(true, 1);
        if (!builder.mImage->addSegment(0, std::move(imageBytes)))
            return driverFailure(argv[0], builder.mImage->mLastError);
        std::string banner;
        std::string signingKey;
        if (!builder.extend("board", kRecipe, chipText, banner, signingKey)
            || !builder.save(argv[4], passphrase, signingKey))
            return driverFailure(argv[0], builder.mErrorString);
    }

    boost::shared_ptr<ProgData> image;
    if (!RazBuilder::getProgDataFromRaz(argv[4], passphrase, "", image))
        return driverFailure(argv[0], RazBuilder::mStaticErrorString);
    return writeDriverImage(argv[5], *image, 0xFF) ? 0 : 1;
}
