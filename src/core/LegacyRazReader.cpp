/*
 * Gives each load a fresh LegacyRazReaderData and answers the getters from the one kept last;
 * before any load they give null or empty strings.
 */
#include "core/LegacyRazReader.h"

#include "core/LegacyRazReaderData.h"
#include "torvex/targets/TargetConfReader.h"

LegacyRazReader::LegacyRazReader(TargetReaderFactory factory) : mFactory(std::move(factory)) {}

// Defined here because destroying mData needs the complete LegacyRazReaderData type.
LegacyRazReader::~LegacyRazReader() = default;

bool LegacyRazReader::load(const std::string& payload, const boost::filesystem::path& programDirectory)
{
    mData = std::make_unique<LegacyRazReaderData>(mFactory);
    if (mData->parse(payload, programDirectory))
        return true;
    mLastError = "Unable to parse raz data. " + mData->mError;
    // Only the image is dropped; scripts generated before the failure stay readable.
    mData->mImage.reset();
    return false;
}

const ProgData* LegacyRazReader::getData() const
{
    return mData ? mData->mImage.get() : nullptr;
}

std::string LegacyRazReader::getChipDefScript() const
{
    return mData ? mData->mChipDefScript : std::string();
}

std::string LegacyRazReader::getTargetDefScript() const
{
    return mData ? mData->mTargetDefScript : std::string();
}
