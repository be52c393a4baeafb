/*
 * Keeps at most one successfully parsed chip definition and answers property queries from it. set
 * builds a fresh ChipDefData and keeps it only when its parse succeeds. The getters read through
 * data, so they need no earlier call to set.
 */
#include "torvex/targets/ChipDef.h"

#include <utility>

ChipDef::~ChipDef() = default;

const ChipDefData& ChipDef::data() const
{
    // One default record serves every ChipDef without a definition, so callers of data need no
    // null check.
    static const ChipDefData undefined;
    return mData ? *mData : undefined;
}

bool ChipDef::set(std::string name, std::string definition)
{
    // The old definition goes first: whatever happens, it no longer describes the chip.
    mData = std::make_unique<ChipDefData>(std::move(name), std::move(definition));
    if (mData->parse())
        return true;
    // The message is copied out first, because the reset destroys the record that holds it.
    mLastError = mData->mError;
    mData.reset();
    return false;
}

std::string ChipDef::getDefinition() const { return data().mDefinition; }
std::string ChipDef::getType() const { return data().mType; }
std::string ChipDef::getScript() const { return data().mScript; }
uint32_t ChipDef::getFlashAlignment() const { return data().mAlignment; }
int32_t ChipDef::getFlashBlockSize() const { return data().mBlockSize; }
uint32_t ChipDef::getFlashBankMode() const { return data().mBankMode; }
bool ChipDef::lauIsByte() const { return !data().mWordAddressed; }
unsigned ChipDef::getLauInBytes() const { return data().lauInBytes(); }
bool ChipDef::hasFlashMemory() const { return !data().mBanks.empty(); }
std::vector<int32_t> ChipDef::getDebugCores() const { return data().mDebugCores; }

void ChipDef::flipBytes(std::vector<uint8_t>& bytes)
{
    // A trailing odd byte has no partner and stays where it is.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}
