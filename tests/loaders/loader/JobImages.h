#pragma once

#include "image/ProgData.h"
#include "loaders/loader/LoaderEngineConfig.h"

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

// Program images that carry a job: one image per stage, each with its notes, nested by hand so that the
// first holds the second as its loader image, and so on.
inline boost::shared_ptr<ProgData> jobImage(const std::vector<std::vector<std::string>>& notesPerStage)
{
    boost::shared_ptr<ProgData> inner;
    for (auto stage = notesPerStage.rbegin(); stage != notesPerStage.rend(); ++stage)
    {
        auto image = boost::make_shared<ProgData>(true, 1);
        image->addSegment(0x1000, std::vector<uint8_t>{1, 2, 3});
        for (const auto& note : *stage)
            image->addNote(note);
        if (inner)
            image->addLoader(*inner);
        inner = image;
    }
    return inner;
}

inline std::string globalNote(const std::string& members)
{
    return R"({"global":{)" + members + "}}";
}

inline std::string loaderNote(const std::string& members)
{
    return R"({"loader":{)" + members + "}}";
}

inline const std::string kChipNote = R"({"chip":{"type":"F28P65x"}})";

// The stages of a job image: the image, its loader image, that one's loader image, and so on.
inline LoaderStageList stagesOf(const boost::shared_ptr<ProgData>& image)
{
    LoaderStageList stages{image};
    while (stages.back()->mLoader)
        stages.push_back(boost::make_shared<ProgData>(*stages.back()->mLoader));
    return stages;
}
