#pragma once

#include "hex/RazAes2.h"
#include "hex/SynchronizedRazIo.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

// The container writer behind SynchronizedRazIo::write, from the point where the "aes2" parameters are
// settled, salt included: the payload enciphered and encoded in place, its tag and signature, and the file
// replaced under its lock.

// Room for the Base64 text of `storedBytes` payload bytes as stored (enciphered or plain); the XML around
// it is written from buffers of its own.
inline size_t containerTextCapacity(size_t storedBytes)
{
    return (storedBytes + 2) / 3 * 4;
}

struct ContainerWriteOutcome
{
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    std::string error;
    // The file could not be opened (the caller prints the "Error: " line).
    bool openFailed = false;
};

// `aes2` null writes the method "none"; otherwise the passphrase is stretched with its parameters.
bool writeContainerFile(const boost::filesystem::path& path, std::string payload, const std::string& passphrase,
    const Aes2Params* aes2, const std::string& signingKey, uint32_t timeoutMs, ContainerWriteOutcome& outcome);
