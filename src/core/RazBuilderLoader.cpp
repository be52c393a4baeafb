// The image of one loader stage from a loader entry of the build recipe.
#include "core/LoaderEntry.h"
#include "core/RazBuilder.h"

#include "image/ElfData.h"
#include "image/HexData.h"
#include "image/TiBootData.h"
#include "security/TiSecureBinaryData.h"
#include "utils/BoundedFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <iostream>

namespace
{

// Start address that createLoader sets on a hex stage when the loader id contains "Stellaris" and
// the chip type begins with "concerto".
constexpr unsigned int kStellarisConcertoStart = 0x20005000;

std::string unableToLoad(const LoaderEntry& entry, const std::string& reason)
{
    return (boost::format("Unable to load %1% as '%2%': %3%.") % entry.file % entry.type % reason).str();
}

// A stage image is a kernel or a keywriter: no more than a few MiB are read, whatever the path names.
template <typename Container>
bool readStageFile(const std::string& file, Container& bytes, std::string& error)
{
    // The caller's container decides how the bytes are held: createLoader reads elf files into a
    // string and bin files into a byte vector. Outcomes other than Read and ReadFailed share the
    // message of the default branch.
    switch (boundedfile::readFile(file, boundedfile::kStageImageBytes, bytes))
    {
    case boundedfile::Outcome::Read:
        return true;
    case boundedfile::Outcome::ReadFailed:
        error = "Error reading data content.";
        return false;
    default:
        error = "Unable to read file.";
        return false;
    }
}

} // namespace

// Picks a reader by the entry's type, then applies the steps common to all types: boot record,
// certificate and loader note. `stage` is assigned before those steps, so it can be set even when
// the result is false; callers have to go by the return value. Errors end up in mErrorString.
bool RazBuilder::createLoader(const std::string& imageText, const std::string& loaderText, bool printCertInfo,
    boost::shared_ptr<ProgData>& stage)
{
    LoaderEntry entry;
    if (!readLoaderImage(imageText, entry, mErrorString))
        return false;
    // The overload with an error code does not throw when the path cannot be queried.
    boost::system::error_code ignored;
    if (!boost::filesystem::exists(entry.file, ignored))
    {
        mErrorString = (boost::format("File does not exist: %1%.") % boost::filesystem::path(entry.file)).str();
        return false;
    }
    // Comes after the existence check, so a missing file is reported before problems in the
    // remaining members.
    if (!readLoaderImageMembers(imageText, entry, mErrorString) || !readLoaderObject(loaderText, entry, mErrorString))
        return false;

    const bool littleEndian = mChipDef->isLittleEndian();
    const int lau = static_cast<int>(mChipDef->getLauInBytes());
    if (entry.type == "tiboot")
    {
        TiBootData reader(true, 2);
        if (!reader.load(entry.file))
        {
            mErrorString = unableToLoad(entry, reader.mLastError);
            return false;
        }
        stage = boost::make_shared<ProgData>(*reader.mProgData);
    }
    else if (entry.type == "tibin")
    {
        TiSecureBinaryData reader(littleEndian, lau);
        // Null tells the reader that the recipe gives no address. Otherwise the pointer refers
        // into `entry`, which outlives the load call.
        const uint32_t* certificateAddress = entry.certificateAddress ? &*entry.certificateAddress : nullptr;
        const uint32_t* loadAddress = entry.loadAddress ? &*entry.loadAddress : nullptr;
        if (!reader.load(boost::filesystem::path(entry.file), certificateAddress, loadAddress))
        {
            mErrorString = unableToLoad(entry, reader.lastError);
            return false;
        }
        stage = boost::make_shared<ProgData>(*reader.progData);
    }
    else if (entry.type == "elf")
    {
        std::string file;
        std::string readError;
        if (!readStageFile(entry.file, file, readError))
        {
            mErrorString = unableToLoad(entry, readError);
            return false;
        }
        ElfData reader;
        if (!reader.load(std::move(file), false) || !reader.mProgData)
        {
            mErrorString = unableToLoad(entry, reader.mLastError);
            return false;
        }
        stage = boost::make_shared<ProgData>(*reader.mProgData);
    }
    else if (entry.type == "hex")
    {
        // A Stellaris loader is read as little-endian with one-byte units whatever the main chip
        // uses, since the chip's own settings describe a different core's memory.
        const bool stellaris = entry.loaderId.find("Stellaris") != std::string::npos;
        HexData reader(stellaris ? true : littleEndian, stellaris ? 1 : lau);
        if (!reader.load(entry.file))
        {
            mErrorString = unableToLoad(entry, reader.mLastError);
            return false;
        }
        stage = boost::make_shared<ProgData>(*reader.mProgData);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (stellaris && mChipDef->getType().rfind("concerto", 0) == 0)
            stage->mStartAddress = kStellarisConcertoStart;
    }
    else if (entry.type == "raz")
    {
        // The package that is being extended has been read already.
        boost::shared_ptr<const ProgData> package;
        // Path and passphrase must both match and no public key may be given; an entry with a key
        // is read again through getProgDataFromRaz.
        if (mUsedPackage && entry.file == mUsedPackagePath && entry.passphrase == mUsedPackagePassphrase &&
            entry.publicKey.empty())
            package = mUsedPackage;
        else
        {
            boost::shared_ptr<ProgData> read;
            if (!getProgDataFromRaz(entry.file, entry.passphrase, entry.publicKey, read))
            {
                // getProgDataFromRaz reports through the static string, while callers of this
                // method look at the member.
                mErrorString = mStaticErrorString;
                return false;
            }
            package = read;
        }
        // Compared without sign: a negative index is as far out of the chain as a large one.
        stage = stageOf(*package, static_cast<uint64_t>(entry.index));
        // With two stages, indexes 0 and 1 are valid. An index of -1 turns into
        // 18446744073709551615 and ends here like any other that is too large.
        if (!stage)
        {
            mErrorString = "Invalid index into raz.";
            return false;
        }
    }
    else if (entry.type == "bin")
    {
        std::vector<uint8_t> bytes;
        if (!readStageFile(entry.file, bytes, mErrorString))
            return false;
        // A raw file carries no addresses or byte order, so both come from outside: the chip gives
        // the layout, and the recipe gives the load address, or 0 when it has none.
        stage = boost::make_shared<ProgData>(littleEndian, lau);
        if (!stage->addSegment(static_cast<int>(entry.loadAddress.value_or(0)), std::move(bytes)))
        {
            mErrorString = stage->mLastError;
            return false;
        }
    }
    else
    {
        mErrorString = (boost::format("Unknown file type: %1%.") % entry.type).str();
        return false;
    }

    if (entry.bootRecord && !stage->addSegment(static_cast<int>(entry.bootRecord->first), entry.bootRecord->second))
    {
        mErrorString = stage->mLastError;
        return false;
    }
    // Runs after the boot record was added, so the certificate step sees that segment too.
    if (entry.certificate && !stageWithCertificate(*stage, entry, printCertInfo, std::cout, mErrorString))
        return false;
    // loaderText is inserted unchanged, which relies on readLoaderObject having accepted it above.
    // describe later finds this note under the name "loader".
    stage->addNote((boost::format("{\"loader\": %1%}") % loaderText).str());
    return true;
}
