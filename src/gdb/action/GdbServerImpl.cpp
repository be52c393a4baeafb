// The server object: its parameters, its start on the loopback interface, and the pass-through of
// everything after the start to the command processor.
#include "gdb/action/GdbServerImpl.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <exception>

namespace
{
const char* const kLoopback = "127.0.0.1";
} // namespace

boost::shared_ptr<GdbServer> GdbServerImpl::getInstance()
{
    return boost::make_shared<GdbServerImpl>();
}

GdbServerImpl::GdbServerImpl() = default;

// Reads four hexadecimal digits per word, in order: "7625" gives one word, 0x7625, and "76250001"
// gives 0x7625 and 0x0001. A length that is no multiple of four is refused before anything is
// parsed.
bool GdbServerImpl::parseTrapInstruction(const std::string& text, std::vector<unsigned short>& words)
{
    words.clear();
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t at = 0; at < text.size(); at += 4)
    {
        try
        {
            words.push_back(static_cast<unsigned short>(std::stoul(text.substr(at, 4), nullptr, 16)));
        }
        catch (const std::exception&)
        {
            // Words already read are dropped too, so a failed parse leaves no partial instruction
            // behind.
            words.clear();
            return false;
        }
    }
    return true;
}

bool GdbServerImpl::parseHardwareBreakpoints(const std::string& text, int& count)
{
    try
    {
        // lexical_cast needs the entire text to be a number: "2" gives 2, while "2 " or "two"
        // throws and ends with a count of 0.
        count = boost::lexical_cast<int>(text);
        return true;
    }
    catch (const boost::bad_lexical_cast&)
    {
        count = 0;
        return false;
    }
}

// Values are held in members until startServer hands them on, so they have to be set before the
// start; a change made while serving does not reach the command processor. The result is false for
// an unknown key or a malformed checked value.
bool GdbServerImpl::setParameter(std::string key, std::string value)
{
    // Flags compare with the exact text "true"; "True" or "1" turns the flag off and still returns
    // true.
    if (key == "lau_is_word")
        lauIsWord = value == "true";
    else if (key == "is_little_endian")
        isLittleEndian = value == "true";
    else if (key == "non_intrusive")
        nonIntrusive = value == "true";
    else if (key == "target_description")
        targetDescription = std::move(value);
    else if (key == "memory_map")
        memoryMap = std::move(value);
    else if (key == "target_name")
        targetName = std::move(value);
    else if (key == "configuration_name")
        configurationName = std::move(value);
    else if (key == "trap_instruction")
        return parseTrapInstruction(value, trapInstruction);
    else if (key == "num_hardware_breakpoints")
        return parseHardwareBreakpoints(value, numHardwareBreakpoints);
    else
        return false;
    return true;
}

bool GdbServerImpl::startServer(unsigned int port, boost::shared_ptr<EmuPort> emuPort)
{
    // The metadata goes in before the port opens, so it is in place by the time a client can
    // connect.
    commands.setTargetMetadata(targetDescription, memoryMap, targetName, configurationName, trapInstruction,
                               numHardwareBreakpoints);
    if (commands.open(kLoopback, port, std::move(emuPort), lauIsWord, isLittleEndian, nonIntrusive))
        return true;
    // Copied on a failed start and nowhere else, so getErrorString tells why the server did not
    // start, not what happened while it ran.
    errorString = commands.lastError();
    return false;
}

void GdbServerImpl::stopServer()
{
    commands.close();
}

bool GdbServerImpl::requestStopAfterSessionClose()
{
    return commands.requestCloseAfterClientDisconnect();
}

void GdbServerImpl::stopServerAfterSessionClose()
{
    commands.closeAfterClientDisconnect();
}

void GdbServerImpl::interruptServer()
{
    commands.interrupt();
}

int GdbServerImpl::getServerState()
{
    // Openness is tested first, so a closed processor reports Stopped whatever its session count.
    // The two questions are separate calls, and the answer describes a passing moment: a client
    // may connect or leave right after.
    if (!commands.isOpen())
        return Stopped;
    return commands.sessionCount() == 0 ? Listening : Serving;
}

bool GdbServerImpl::pollServerLogEntry(std::string& entry, unsigned int timeoutMs)
{
    return commands.pollLogEntry(entry, timeoutMs);
}

std::string GdbServerImpl::getErrorString()
{
    return errorString;
}
