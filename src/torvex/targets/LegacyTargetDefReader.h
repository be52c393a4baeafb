#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class LegacyTargetDefReaderData;

// Turns the legacy `raz-data` target description of an older package into Lua lines for the target
// configuration module: loader objects from `db:newLoader`, their fields, and the target's global data and
// loaders on a `target` object. Callers wrap the lines in a function that holds `db` and a local `target`
// from `db:newTarget`, and register the target under getTargetName.
class LegacyTargetDefReader
{
public:
    // Boot record: address, then the 16-bit words to place there.
    using BootRecord = std::pair<uint32_t, std::vector<uint16_t>>;

    LegacyTargetDefReader();
    LegacyTargetDefReader(const LegacyTargetDefReader&) = delete;
    LegacyTargetDefReader& operator=(const LegacyTargetDefReader&) = delete;
    virtual ~LegacyTargetDefReader();

    // Parses the whole legacy document. Each load discards the previous results. On failure the last
    // error is "Unable to parse raz data. " and why; it stays until the next failure.
    bool load(std::string xml);

    // Empty (false) before the first load; after a failed load the results are not to be used.
    std::string getTargetName() const;
    std::string getTargetDefScript() const;
    // False, and `record` untouched, when the description carries no boot record words.
    bool getBootRecord(BootRecord& record) const;
    std::string getLastError() const { return mLastError; }

private:
    std::unique_ptr<LegacyTargetDefReaderData> mData;
    std::string mLastError;
};
