#pragma once

#include "image/ProgData.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A request to stage a loader image with a newly generated TI certificate.
struct StagedCertificateRequest
{
    std::optional<std::string> type;
    std::optional<uint32_t> loadAddress;
    std::optional<int32_t> swrv;
    uint64_t padding = 1;
    std::optional<std::string> signSpec;
    bool dummySignature = false;
};

// One loader entry of a build recipe: where the stage's image comes from and where its loader wants it.
struct LoaderEntry
{
    std::string file;
    std::string type;
    std::optional<StagedCertificateRequest> certificate;
    int64_t index = 0;
    std::string passphrase;
    std::string publicKey;
    std::optional<std::pair<uint32_t, std::vector<uint16_t>>> bootRecord;

    std::string loaderId;
    std::optional<uint32_t> loadAddress;
    std::optional<uint32_t> certificateAddress;
};

// Reads the image object's "file" and "type"; false with the failure text in `error`.
bool readLoaderImage(const std::string& text, LoaderEntry& entry, std::string& error);
// Reads its optional members, stopping at the first bad one.
bool readLoaderImageMembers(const std::string& text, LoaderEntry& entry, std::string& error);
// Reads the loader object's id and the settings the stage needs.
bool readLoaderObject(const std::string& text, LoaderEntry& entry, std::string& error);

// The certificate's DER bytes with zero bytes up to the next multiple of `padding` (at least 1).
std::vector<uint8_t> padCertificate(std::vector<uint8_t> der, uint64_t padding);

// Flattens `image` to one block at the load address and adds a generated certificate at the staging
// address. With `print`, a certificate signed by a signing specification is announced on `out`.
bool stageWithCertificate(ProgData& image, const LoaderEntry& entry, bool print, std::ostream& out, std::string& error);
