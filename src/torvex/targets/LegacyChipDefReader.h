#pragma once

#include <memory>
#include <string>

class LegacyChipDefReaderData;

// Turns a legacy `chip` XML element into Lua lines on a chip object of the target configuration module
// (`chip:setArchitecture(...)`, flash, sectors, RAM, ...). Callers wrap the lines in a function that holds
// `db` and a local `chip` from `db:newChip()`, and register the chip under getChipName.
class LegacyChipDefReader
{
public:
    LegacyChipDefReader();
    LegacyChipDefReader(const LegacyChipDefReader&) = delete;
    LegacyChipDefReader& operator=(const LegacyChipDefReader&) = delete;
    virtual ~LegacyChipDefReader();

    // Parses the chip XML text; `defaultArchitecture` stands in for an absent or empty `type`. Each load
    // discards the previous results. On failure the last error is "Unable to parse raz data. " and why;
    // it stays until the next failure.
    bool load(std::string xml, std::string defaultArchitecture);

    // Empty before the first load; after a failed load the results are not to be used.
    std::string getChipName() const;
    std::string getChipDefScript() const;
    std::string getLastError() const { return mLastError; }

private:
    std::unique_ptr<LegacyChipDefReaderData> mData;
    std::string mLastError;
};
