/*
 * Prepares what an RAZ command hands to the engine and writes the finished package. The JSON
 * setters build a value with the document's own allocator and pass it to one shared replace step.
 * An image enters the engine by way of an Intel hex file on disk, and the package leaves through
 * saveAsRaz, after which it can be read back and printed. Failures leave their text in the state
 * and are answered with false.
 */
#include "torvex/cli/RazOutput.h"

#include "core/RazBuilder.h"
#include "image/HexData.h"
#include "image/JsonSecretRedaction.h"
#include "image/ProgData.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/TempImageFile.h"
#include "torvex/cli/ToolOutput.h"
#include "torvex/impl/Torvex.h"

#include <boost/filesystem/path.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>

namespace cli {

namespace po = boost::program_options;

namespace {

// The setters' common step: the old member out (the last member takes its place), the new one last.
void replaceMember(const std::string& name, rapidjson::Value& value, rapidjson::Document& object)
{
    const auto found = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
    // Replacing changes the member order: setting a in {a,b,c} moves c into the gap and gives
    // {c,b,a}.
    if (found != object.MemberEnd())
        object.RemoveMember(found);
    // The allocator makes this key a copy, so the document does not depend on `name` after the
    // call; the StringRef above only borrows the characters for the lookup.
    rapidjson::Value key(name.data(), rapidjson::SizeType(name.size()), object.GetAllocator());
    // AddMember moves both values into the object and leaves them null, so the caller's `value` is
    // used up here.
    object.AddMember(key, value, object.GetAllocator());
}

// The image as ProgData prints it in full (the loader images first, then the map and the notes), with the
// values of the notes' secret members (keys, passwords, target access) redacted.
void printPackageImage(std::ostream& out, const ProgData& image)
{
    // The mLoader links lead from an image to its loader, so the chain is collected first and
    // walked backwards: an image with loader A, which has loader B, prints as B, A, image. The
    // pointers are borrowed from `image` and are not kept past this call.
    std::vector<const ProgData*> chain;
    for (const ProgData* part = &image; part != nullptr; part = part->mLoader.get())
        chain.push_back(part);
    for (auto part = chain.rbegin(); part != chain.rend(); ++part)
    {
        (*part)->printMap(out);
        for (std::size_t i = 0; i < (*part)->mNotes.size(); ++i)
            out << "Note: " << redactJsonSecrets((*part)->getNoteAsString(static_cast<int>(i))) << '\n';
    }
}

} // namespace

void setJsonIntArray(RazCommandState&, const std::string& name, const std::vector<int32_t>& values,
    rapidjson::Document& object)
{
    rapidjson::Value array(rapidjson::kArrayType);
    for (const int32_t value : values)
        array.PushBack(rapidjson::Value(value), object.GetAllocator());
    replaceMember(name, array, object);
}

void setJsonBoolRows(RazCommandState&, const std::string& name, const std::vector<std::vector<bool>>& rows,
    rapidjson::Document& object)
{
    rapidjson::Value array(rapidjson::kArrayType);
    for (const auto& row : rows)
    {
        // PushBack moves `inner` into the outer array, so each row starts with a fresh value; the
        // rows {true}, {} become [[true],[]].
        rapidjson::Value inner(rapidjson::kArrayType);
        for (const bool value : row)
            inner.PushBack(rapidjson::Value(value), object.GetAllocator());
        array.PushBack(inner, object.GetAllocator());
    }
    replaceMember(name, array, object);
}

void setJsonBool(RazCommandState&, const std::string& name, bool value, rapidjson::Document& object)
{
    rapidjson::Value member(value);
    replaceMember(name, member, object);
}

void setJsonString(RazCommandState&, const std::string& name, const std::string& value, rapidjson::Document& object)
{
    rapidjson::Value member(value.data(), rapidjson::SizeType(value.size()), object.GetAllocator());
    replaceMember(name, member, object);
}

// allow-irreversible comes from the caller's argument and not from the option map; the two print
// switches read as false when absent.
void buildDebugOptions(RazCommandState&, const po::variables_map& options, bool allowIrreversible, std::string& text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("print-seccfg-info");
    writer.Bool(optionSwitch(options, "print-seccfg-info"));
    writer.Key("print-cert-info");
    writer.Bool(optionSwitch(options, "print-cert-info"));
    writer.Key("allow-irreversible");
    writer.Bool(allowIrreversible);
    writer.EndObject();
    text.assign(buffer.GetString(), buffer.GetSize());
}

bool openImageAsHex(RazCommandState& state, Torvex& engine, const ProgData& image, std::string& path)
{
    std::string hexText;
    // An exception from the encoder is turned into a message and false here, before a file has
    // been created.
    try
    {
        hexText = HexData::encode(image);
    }
    catch (const std::exception& error)
    {
        return razFail(state, error.what());
    }
    std::string error;
    // `path` can come back changed, so the engine must open the name as it stands after this call.
    if (!writeNewPrivateFile(path, hexText, error))
    {
        // A failed write is not a usage error, so the status is set to 1 whatever it held before.
        state.exitStatus = 1;
        return razFail(state, error);
    }
    const int32_t result = engine.openFile(path, std::string());
    if (result != 0)
        return razFail(state, engine.getResultText(result));
    return true;
}

bool writeRazOutput(RazCommandState& state, Torvex& engine, const po::variables_map& options, std::ostream& info)
{
    std::string outputPath = optionText(options, "out");
    // Without out, the input path with its extension swapped names the package: "fw/app.hex"
    // becomes "fw/app.raz".
    if (outputPath.empty())
        outputPath = boost::filesystem::path(optionText(options, "in")).replace_extension(".raz").string();
    else
    {
        // The check is on the lower-cased extension but the path keeps its spelling: "APP.RAZ"
        // passes unchanged, "app" becomes "app.raz" and "app.hex" is a usage error.
        const std::string extension = lowerExtension(outputPath);
        if (!extension.empty() && extension != ".raz")
            return razUsageError(state, "Invalid raz file name.");
        if (extension.empty())
            outputPath += ".raz";
    }
    const std::string passphrase = optionText(options, "passphrase");

    const int32_t result = engine.saveAsRaz(outputPath, passphrase);
    if (result != 0)
        return razFail(state, engine.getResultText(result));

    if (optionSwitch(options, "print-out-info"))
    {
        boost::shared_ptr<ProgData> written;
        // The image is read from the saved file, so the printout shows what was written, and the
        // same passphrase is needed to read it. Success without an image counts as a failure too.
        if (!RazBuilder::getProgDataFromRaz(outputPath, passphrase, std::string(), written) || !written)
            return razFail(state, RazBuilder::mStaticErrorString);
        printPackageImage(info, *written);
        info.flush();
    }
    return true;
}

bool writeRazOutput(RazCommandState& state, Torvex& engine, const po::variables_map& options)
{
    return writeRazOutput(state, engine, options, toolOutput());
}

} // namespace cli
