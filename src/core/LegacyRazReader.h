#pragma once

#include "image/ProgData.h"

#include <boost/filesystem/path.hpp>

#include <functional>
#include <memory>
#include <string>

class LegacyRazReaderData;
class TargetConfReader;

// Reader of packages whose payload is the older "raz-data" XML document. It turns the document into the
// form an ELF payload has: stage 0 with the application image and the configuration notes ("chip",
// "banner", "target_name", "global", "script", "loader"), the loader stages nested below it. The target
// description becomes a generated Lua chip and target script, run through the target-definition reader
// as a target directory would be.
class LegacyRazReader
{
public:
    // Makes the target-definition reader for a program directory, its library loaded; null when that
    // fails. The default runs the library as the program does.
    using TargetReaderFactory =
        std::function<std::unique_ptr<TargetConfReader>(const boost::filesystem::path&, std::string&)>;

    explicit LegacyRazReader(TargetReaderFactory factory = {});
    LegacyRazReader(const LegacyRazReader&) = delete;
    LegacyRazReader& operator=(const LegacyRazReader&) = delete;
    virtual ~LegacyRazReader();

    // `programDirectory` is where the target library of the running program lies. On failure the last
    // error is "Unable to parse raz data. " and why, and there is no image.
    bool load(const std::string& payload, const boost::filesystem::path& programDirectory);

    // The converted image (stage 0 with its nested stages); null before a successful load.
    const ProgData* getData() const;
    std::string getChipDefScript() const;
    // Holds the CSM keys in the clear: never to be logged or shown.
    std::string getTargetDefScript() const;
    std::string getLastError() const { return mLastError; }

private:
    TargetReaderFactory mFactory;
    std::unique_ptr<LegacyRazReaderData> mData;
    std::string mLastError;
};
