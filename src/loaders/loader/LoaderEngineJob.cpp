/*
 * Reads a job out of the program image and the two option texts, before any loader exists. The
 * port text is split into port and options, the options are merged into one engine document, and
 * that document's communication log settings are applied to the engine. After that the chain of
 * attached loader images is unrolled into the stage list and the banner is decoded. The results
 * travel in a Job to setUpLoaders, while log settings, banner and errors stay in the engine's
 * members.
 */
#include "loaders/loader/LoaderEngine.h"

#include "image/JsonParse.h"
#include "image/Logging.h"
#include "utils/Base64.h"

#include <boost/make_shared.hpp>

#include <iostream>

namespace {

// Applies the "comlog" object of the engine document; false for a bad "levels" entry.
bool applyComLog(const rapidjson::Value& comlog, LogFile& log, std::vector<std::array<int, 3>>& levels)
{
    // The two stream names select a console stream and clear the file name; other text is taken as
    // a file name. Without a string here the log target stays as it was.
    const auto file = comlog.FindMember("file");
    if (file != comlog.MemberEnd() && file->value.IsString())
    {
        const std::string target(file->value.GetString(), file->value.GetStringLength());
        if (target == "std::cout" || target == "std::cerr")
        {
            log.mDebugStream = target == "std::cout" ? &std::cout : &std::cerr;
            log.mFileName.clear();
        }
        else
        {
            log.mFileName = target;
        }
    }
    const auto entries = comlog.FindMember("levels");
    if (entries == comlog.MemberEnd() || !entries->value.IsArray())
        return true;
    // The new entries replace the old ones as a whole. Entry i is meant for loader i (see
    // wireLoader), so entry 0 belongs to the stage that runs last.
    levels.clear();
    for (const auto& entry : entries->value.GetArray())
    {
        if (!entry.IsArray() || entry.Size() != 3 || !entry[0].IsInt() || !entry[1].IsInt() || !entry[2].IsInt())
            return false;
        levels.push_back({entry[0].GetInt(), entry[1].GetInt(), entry[2].GetInt()});
    }
    return true;
}

// A missing, unparsable or non-string banner gives an empty text instead of an error, so it can't
// stop a job.
std::string bannerOf(const ProgData& image)
{
    rapidjson::Document note;
    const std::string text = image.getDefinition("banner64");
    if (text.empty() || !parseJson(note, text) || !note.IsObject())
        return {};
    const auto member = note.FindMember("banner64");
    if (member == note.MemberEnd() || !member->value.IsString())
        return {};
    std::string banner;
    decodeBase64(std::string_view(member->value.GetString(), member->value.GetStringLength()), banner);
    return banner;
}

} // namespace

bool LoaderEngine::prepareJob(boost::shared_ptr<ProgData> image, const std::string& portText, int runMode,
                              const std::string& engineOptions)
{
    Job job;
    if (!readJob(std::move(image), portText, engineOptions, job))
        return false;
    return setUpLoaders(job.stages, job.port, runMode, job.document);
}

bool LoaderEngine::readJob(boost::shared_ptr<ProgData> image, const std::string& portText,
                           const std::string& engineOptions, Job& job)
{
    // Only the class is reset here; errorText is meaningful only after a false return.
    errorClass = 0;
    rapidjson::Document options;
    if (engineOptions.empty())
        options.SetObject();
    else if (!parseJsonObject(options, engineOptions))
    {
        errorText = "Engine options parse error.";
        return false;
    }

    // The port ends at the first ":{", and the options start at the brace: COM3:{"a":1} gives the
    // port COM3 and the options {"a":1}. Without that pair, npos makes substr return the whole
    // text.
    const auto optionsStart = portText.find(":{");
    job.port = portText.substr(0, optionsStart);
    if (optionsStart != std::string::npos)
    {
        rapidjson::Document portOptions;
        if (!parseJsonObject(portOptions, portText.substr(optionsStart + 1)))
        {
            errorClass = 3;
            errorText = "Port options parse error.";
            return false;
        }
        // The port text's options replace any in the engine options: one member, one meaning.
        options.RemoveMember("port_options");
        // Copied with the allocator of options, since portOptions and its memory end with this
        // block.
        options.AddMember("port_options", rapidjson::Value(portOptions, options.GetAllocator()),
                          options.GetAllocator());
    }

    job.document = toCompactJson(options);
    rapidjson::Document document;
    if (!parseJsonObject(document, job.document))
    {
        errorText = "Engine document parse error.";
        return false;
    }
    const auto comlog = document.FindMember("comlog");
    if (comlog != document.MemberEnd() && comlog->value.IsObject() && !applyComLog(comlog->value, comLog, logLevels))
    {
        errorText = "Engine options parse error.";
        return false;
    }

    if (!image)
    {
        errorText = "No data provided.";
        return false;
    }
    job.stages.clear();
    job.stages.push_back(image);
    // Follows the attached loaders until an image has none. An image whose loader has a loader
    // itself gives three stages.
    while (job.stages.back()->mLoader)
        job.stages.push_back(boost::make_shared<ProgData>(*job.stages.back()->mLoader));

    banner = bannerOf(*image);
    if (!banner.empty())
        Logging() << banner;
    return true;
}
