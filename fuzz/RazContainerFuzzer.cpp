// RAZ containers: the protection method, the signature check and the full read of a container file.
// Byte 0: bit 0 reads with the seeds' passphrase, bit 1 checks against the seeds' public key; the rest is
// the file. A failed operation must name its error; a verified signature means a signed container.
#include "FuzzScratchFolder.h"
#include "hex/SynchronizedRazIo.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The seeds' passphrase and Ed25519 public key (corpus/raz-seed-key.pub.b64; a key for seeds only).
const char kPassphrase[] = "fuzz-passphrase";
const char kPublicKey[] = "MCowBQYDK2VwAyEAHsRu2902mcCX1EzAMl11NoEztGq4y2pi7W1rWGFIrpk=";

// A path in a folder of this process's own, removed when the process ends.
const boost::filesystem::path& containerPath()
{
    static const FuzzScratchFolder folder("raz");
    static const boost::filesystem::path path = folder.path / "container.raz";
    return path;
}

void expectFailureNamed(const char* operation, bool result, SynchronizedRazIo::IoError_t error,
    const SynchronizedRazIo& io)
{
    if (result != (error == SynchronizedRazIo::IoOk) || (!result && io.lastError.empty()))
    {
        std::fprintf(stderr, "%s gave %d with error %d (%s)\n", operation, result, error, io.lastError.c_str());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    {
        std::ofstream file(containerPath().string(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const std::string passphrase = (data[0] & 1) != 0 ? kPassphrase : "";
    const std::string publicKey = (data[0] & 2) != 0 ? kPublicKey : "";

    SynchronizedRazIo io(containerPath());
    std::string method;
    SynchronizedRazIo::IoError_t error = SynchronizedRazIo::IoOk;
    const bool named = io.getProtection(method, &error);
    expectFailureNamed("getProtection", named, error, io);

    bool isSigned = false;
    error = SynchronizedRazIo::IoOk;
    if (io.verifySignature(kPublicKey, isSigned, &error) && !isSigned)
        abort();

    std::string payload;
    error = SynchronizedRazIo::IoOk;
    const bool read = io.read(payload, passphrase, publicKey, 1000, &error);
    expectFailureNamed("read", read, error, io);
    return 0;
}
