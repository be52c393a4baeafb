// A CL232 kernel as a loader plug-in, for runs of the CL232 loader without a device: it waits for each
// command on its network adapter and answers it at once, and reports the events of a job. It keeps no
// memory model. Settings beyond the loaders' own: "key" (16 byte values: security access is granted only
// for them), "silent" and "refuse" (command codes left unanswered, or answered with status 1), and
// "late_pings" (the number of pings left unanswered first, as by a kernel that starts late).
#include "image/JsonParse.h"
#include "loaders/loader/LoaderFrame.h"
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "torvex/targets/ChipDef.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>

#include <set>

namespace {

using cl232::Words;

// Runs as one asynchronous chain: waitCommand() takes a unit from the adapter, serve() picks the
// answer by its first word, and reply() sends it and then waits again, so one command is in hand
// at a time. Settings, chip and image given before start() shape the answers. The chain ends
// without a new wait when the programmed bytes reach the image size, when a command is unknown or
// has the wrong length, or when the adapter is cancelled.
class Cl232Responder final : public LoaderFrame
{
public:
    Cl232Responder() : LoaderFrame("Cl232Responder", "") {}

    bool setParameter(const std::string& name, const std::string& value) override
    {
        // The chip is kept for the sector names that go into the erase events.
        if (name == "chip")
            return xbl::applyChip(value, mChip, mMessage);
        // Other parameters are accepted and ignored, so a host can pass everything it gives a real
        // loader.
        if (name != "settings")
            return true;
        rapidjson::Document document;
        // The order of the tests matters: HasMember() needs a parsed object, and operator[] needs
        // a member that exists.
        if (!parseJsonObject(document, value) || !document.HasMember("settings") || !document["settings"].IsObject())
        {
            mMessage = "Settings expected.";
            return false;
        }
        const rapidjson::Value& settings = document["settings"];
        // The own address is the load node plus one, so node 0 gives 1, the default. Adding in
        // unsigned keeps the largest int from overflowing; the result is then cut to one byte.
        if (settings.HasMember("loadnode") && settings["loadnode"].IsInt())
            mOwnAddress = static_cast<unsigned char>(static_cast<unsigned>(settings["loadnode"].GetInt()) + 1u);
        if (settings.HasMember("key") && settings["key"].IsArray())
        {
            // A new key replaces the earlier one, while the "silent" and "refuse" codes below are
            // added to those already held.
            mKey.clear();
            for (const auto& byte : settings["key"].GetArray())
                mKey.push_back(static_cast<unsigned char>(byte.GetInt()));
        }
        if (settings.HasMember("late_pings") && settings["late_pings"].IsInt())
            mLatePings = settings["late_pings"].GetInt();
        // Both lists are read by the same loop, each into its own set. JSON has no hexadecimal
        // numbers, so the erase command 0xD1 is listed as 209.
        for (const auto& [member, codes] : {std::pair{"silent", &mSilent}, std::pair{"refuse", &mRefused}})
            if (settings.HasMember(member) && settings[member].IsArray())
                for (const auto& code : settings[member].GetArray())
                    codes->insert(static_cast<std::uint16_t>(code.GetInt()));
        return true;
    }

    bool setProgData(boost::shared_ptr<ProgData> image) override
    {
        xbl::ProgramBlocks blocks;
        if (!xbl::prepareProgramBlocks(image, blocks, mMessage))
            return false;
        // Only the total size is kept, to measure progress and to know when the job is done; the
        // block contents are not stored.
        mImageBytes = 0;
        for (const auto& block : blocks)
            mImageBytes += block.second.size();
        return true;
    }

    void start(ProgressCallback callback) override
    {
        // The callback and the Running state must be in place before the first wait, since
        // report() needs both.
        mProgressCallback = std::move(callback);
        mRunStatus = Running;
        waitCommand();
    }

private:
    void report(LoaderState state, boost::shared_ptr<LoaderEvent> event)
    {
        // Once a final state is set, later events are dropped, so a run has a single final report.
        if (mRunStatus != Running)
            return;
        // The state changes before the callback runs, so a call back into the loader from there
        // already sees the new state.
        mRunStatus = state;
        mProgressCallback(state, mProgress, std::move(event));
    }

    void waitCommand()
    {
        mNetAdapter->asyncGetIndication(0, [this](const boost::system::error_code& code,
                                                  boost::shared_ptr<NetDataUnit> unit) {
            // A cancelled wait ends the chain quietly; waiting again here would keep the loader
            // alive after the cancel.
            if (code == boost::asio::error::operation_aborted || mNetAdapter->isCanceled())
                return;
            // Other errors, or a missing unit, are no reason to stop: the kernel goes on
            // listening.
            if (code || !unit)
            {
                waitCommand();
                return;
            }
            serve(*unit);
        });
    }

    void reply(Words words, boost::shared_ptr<LoaderEvent> event, bool done = false)
    {
        auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, 0, mOwnAddress);
        unit->setData16(std::move(words));
        mNetAdapter->asyncPutRequest(unit, [this, event, done](const boost::system::error_code& code,
                                                               boost::shared_ptr<NetDataUnit>) {
            if (code == boost::asio::error::operation_aborted || mNetAdapter->isCanceled())
                return;
            // The event is reported only once the put has completed, and before any completion
            // report, because report() lets nothing through after Completed.
            if (event)
                report(Running, event);
            if (done)
                report(Completed, LoaderEvent::makeMemoryProgrammingCompleted());
            else
                waitCommand();
        });
    }

    void serve(const NetDataUnit& unit)
    {
        const Words words = unit.getData16();
        // An empty unit gets code 0, which no case below handles, so it ends the run as an unknown
        // command.
        const std::uint16_t code = words.empty() ? 0 : words[0];
        // The count falls only for pings not already silenced by their code. With "late_pings" at
        // 2 the first two pings go unanswered and the third gets its reply.
        if (mSilent.count(code) || (code == cl232::Ping && mLatePings > 0 && mLatePings--))
        {
            waitCommand();
            return;
        }
        // The status reaches only the security, erase and program answers; "refuse" has no effect
        // on the other commands.
        const std::uint16_t status = mRefused.count(code) ? 1 : 0;
        switch (code)
        {
        case cl232::Ping:
            reply({code}, LoaderEvent::makeConnectionEstablished());
            return;
        case cl232::ChangeBaudRate:
            // The request is sent back unchanged as the acceptance. Another length leaves the
            // switch and fails the run, as it does for erase and program.
            if (words.size() == 3)
                return reply(words, nullptr);
            break;
        case cl232::GetChipId:
            return reply({code, 0x1234, 5}, LoaderEvent::makeTargetIdentified("0x1234", "5"));
        case cl232::SecurityAccess:
        {
            const std::vector<unsigned char> bytes = unit.getData();
            // The first two bytes are the command word and the rest is compared with the key in
            // length and content; "refuse" denies even a matching key.
            const bool granted = !status && std::vector<unsigned char>(bytes.begin() + 2, bytes.end()) == mKey;
            return reply({code, std::uint16_t(granted ? 0 : 1)},
                         granted ? LoaderEvent::makeAccessAuthorized() : nullptr);
        }
        case cl232::GetFlashApi:
            return reply({code, 0x0203}, LoaderEvent::makeFlashApiIdentified("2.3"));
        case cl232::EraseSector:
            // The test for a zero mask also protects the loop below, which would never find a set
            // bit.
            if (words.size() == 2 && words[1] != 0)
            {
                unsigned sector = 0;
                // Finds the lowest set bit: 0x0008 is shifted three times before bit 0 is set,
                // giving sector 3.
                while (!(words[1] >> sector & 1))
                    ++sector;
                std::string tag;
                if (!mChip.getErasableSectorTag(0, sector, tag))
                    tag = "?";
                return reply({code, status}, status ? nullptr : LoaderEvent::makeSomeFlashErased({tag}));
            }
            break;
        case cl232::ProgramShort:
        case cl232::ProgramLong:
        {
            // The header is the command word and one or two address words; at least one data word
            // must follow it.
            const std::size_t header = code == cl232::ProgramLong ? 3 : 2;
            if (words.size() <= header)
                break;
            // The high word is widened before the shift so that it isn't done in signed int:
            // 0x0001 and 0x0010 give 0x10010.
            const std::uint32_t address =
                code == cl232::ProgramLong ? std::uint32_t{words[1]} << 16 | words[2] : words[1];
            // The answer repeats the command and address and adds the status, the layout the
            // loader's reply check expects.
            Words answer(words.begin(), words.begin() + header);
            answer.push_back(status);
            // A refused block is not counted, so neither progress nor completion moves.
            if (status)
                return reply(answer, nullptr);
            const std::size_t bytes = 2 * (words.size() - header);
            mReceived += bytes;
            // Without an image the size is 0, so progress is set to 1.0 instead of dividing by it,
            // and the first block completes the job. With 96 bytes expected, a first block of 32
            // gives one third.
            mProgress = mImageBytes ? std::min(1.0, double(mReceived) / double(mImageBytes)) : 1.0;
            return reply(answer, LoaderEvent::makeSomeMemoryProgrammed(std::int32_t(address), bytes),
                         mReceived >= mImageBytes);
        }
        default:
            break;
        }
        report(Failed, LoaderEvent::makeErrorOccurred((boost::format("Unknown command: 0x%X") % code).str()));
    }

    ChipDef mChip;
    unsigned char mOwnAddress = 1;
    std::vector<unsigned char> mKey;
    std::set<std::uint16_t> mSilent;
    std::set<std::uint16_t> mRefused;
    int mLatePings = 0;
    std::size_t mImageBytes = 0;
    std::size_t mReceived = 0;
};

} // namespace

TVX_LOADER_PLUGIN(Cl232Responder)
