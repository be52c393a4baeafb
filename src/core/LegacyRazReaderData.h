#pragma once

#include "core/LegacyRazReader.h"
#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"

#include <rapidjson/document.h>
#include <rapidxml.hpp>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The worker of LegacyRazReader: one parse of one document.
class LegacyRazReaderData
{
public:
    using Node = rapidxml::xml_node<char>;
    using Stages = std::vector<std::unique_ptr<ProgData>>;

    explicit LegacyRazReaderData(LegacyRazReader::TargetReaderFactory factory);

    bool parse(const std::string& text, const boost::filesystem::path& programDirectory);

    // Appends stage 0, the application image of the "hex" element.
    bool parseTopLevelLoader(const Node* razData, Stages& stages);
    // Appends the loader stages of the protocol: the secondary boot loader, then the boot file.
    bool parseNextLevelLoaders(const Node* targetConf, Stages& stages);
    // Writes the target's global-data lines: sector masks and CSM keys.
    bool createGlobalsAndFormsScript(ChipDef& chip, ProgData::SegmentMap segments, uint64_t sectorMaskBits,
        bool automaticSectorMask, bool otpAllowed, std::vector<uint16_t>& keys, std::ostream& script);
    static void encodeBooleanTable(const SectorMask& masks, std::ostream& out);
    static std::string jsonToString(const rapidjson::Value& value, bool pretty);
    // The document's tags on standard output.
    void print() const;

    std::string mAuthor;
    std::string mDate;
    std::string mToolVersion;
    std::string mTarget;
    std::string mError;
    int32_t mLauInBytes = 1;
    std::string mChipDefScript;
    std::string mTargetDefScript;
    std::unique_ptr<ProgData> mImage;

private:
    bool fail(std::string text);
    bool parseDocument(const std::string& text, const boost::filesystem::path& programDirectory);

    LegacyRazReader::TargetReaderFactory mFactory;
};
