/*
 * Checks the JSON payloads that the LoaderEvent factories write, the type names and the stream
 * output. One table of events feeds two tests: the first compares payloads byte by byte, the
 * second has Python decode them as an independent reader. Further tests cover the negative
 * acknowledge messages and random texts, read back through parseJson. The payload is a plain
 * string in the event, empty when the event has no details.
 */
#include "loaders/loader/LoaderEvent.h"

#include "image/JsonParse.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

using Event = boost::shared_ptr<LoaderEvent>;

// Pairs an event with its exact payload text and with the value an independent JSON reader should
// get from it. A row has to satisfy both, so the two columns must be changed together.
struct PayloadCase
{
    const char* what;
    Event event;
    LoaderEvent::Type type;
    std::string payload;
    // The value python3's json module must read from the payload (a Python expression; None: no payload).
    std::string python;
};

// Address and length are written as signed 32-bit numbers: address 0x80000000 becomes -2147483648,
// length 2^32 + 7 keeps its low bits and becomes 7, and 0xFFFFFFFF becomes -1. Texts end at their
// first NUL, control characters are escaped, and slashes and UTF-8 bytes stay as they are.
std::vector<PayloadCase> payloadCases()
{
    using E = LoaderEvent;
    // The Python column is escaped twice, once for C++ and once for Python, so a line feed is
    // spelled with two backslashes. The control character text is split after \x01 because a
    // following c would be read as another hex digit.
    return {
        {"no event", E::makeNoEvent(), E::NoEvent, "", "None"},
        {"connection", E::makeConnectionEstablished(), E::ConnectionEstablished, "", "None"},
        {"security probed", E::makeSecurityProbed({"locked", "zone1"}), E::SecurityProbed,
         R"({"attributes":["locked","zone1"]})", "{'attributes': ['locked', 'zone1']}"},
        {"access authorized", E::makeAccessAuthorized(), E::AccessAuthorized, "", "None"},
        {"target", E::makeTargetIdentified("F29H85x", "A"), E::TargetIdentified, R"({"id":"F29H85x","rev":"A"})",
         "{'id': 'F29H85x', 'rev': 'A'}"},
        {"flash api", E::makeFlashApiIdentified("v2"), E::FlashApiIdentified, R"({"id":"v2"})", "{'id': 'v2'}"},
        {"sectors", E::makeSomeFlashErased({"A", "B"}), E::SomeFlashErased, R"({"sectors":["A","B"]})",
         "{'sectors': ['A', 'B']}"},
        {"no sectors", E::makeSomeFlashErased({}), E::SomeFlashErased, R"({"sectors":[]})", "{'sectors': []}"},
        {"erase done", E::makeFlashEraseCompleted(), E::FlashEraseCompleted, "", "None"},
        {"programmed", E::makeSomeMemoryProgrammed(0x80000, 256), E::SomeMemoryProgrammed,
         R"({"address":524288,"len":256})", "{'address': 524288, 'len': 256}"},
        {"address 2^31", E::makeSomeMemoryProgrammed(std::int32_t(0x80000000u), 2), E::SomeMemoryProgrammed,
         R"({"address":-2147483648,"len":2})", "{'address': -2147483648, 'len': 2}"},
        {"len low 32 bits", E::makeSomeMemoryProgrammed(-1, (std::size_t(1) << 32) + 7), E::SomeMemoryProgrammed,
         R"({"address":-1,"len":7})", "{'address': -1, 'len': 7}"},
        {"len 2^32-1", E::makeSomeMemoryProgrammed(0, 0xFFFFFFFFu), E::SomeMemoryProgrammed,
         R"({"address":0,"len":-1})", "{'address': 0, 'len': -1}"},
        {"programming done", E::makeMemoryProgrammingCompleted(), E::MemoryProgrammingCompleted, "", "None"},
        {"verified", E::makeImageVerified(), E::ImageVerified, "", "None"},
        {"launched", E::makeApplicationLaunched(), E::ApplicationLaunched, "", "None"},
        {"info controls",
         E::makeInfo("a\nb\x01"
                     "c\t\b\f\r\x1f"),
         E::Info, R"({"info":"a\nb\u0001c\t\b\f\r\u001F"})", "{'info': 'a\\nb\\x01c\\t\\b\\f\\r\\x1f'}"},
        {"quote backslash slash", E::makeInfo("say \"hi\" C:\\x /y"), E::Info, R"({"info":"say \"hi\" C:\\x /y"})",
         "{'info': 'say \"hi\" C:\\\\x /y'}"},
        {"cut at NUL", E::makeErrorOccurred(std::string("ab\0cd", 5)), E::ErrorOccurred, R"({"error":"ab"})",
         "{'error': 'ab'}"},
        {"utf-8 unchanged", E::makeInfo("\xC2\xB5s"), E::Info, "{\"info\":\"\xC2\xB5s\"}", "{'info': '\\u00b5s'}"},
        {"error", E::makeErrorOccurred("x"), E::ErrorOccurred, R"({"error":"x"})", "{'error': 'x'}"},
        {"link error", E::makeLinkError("t"), E::ErrorOccurred, R"({"error":"t","link":true})",
         "{'error': 't', 'link': True}"},
        {"negative acknowledge", E::makeNegativeAcknowledge(0x27, 0x35), E::NegativeAcknowledge,
         R"({"error":"Negative acknowledge 'invalid key' for service 0x27."})",
         "{'error': \"Negative acknowledge 'invalid key' for service 0x27.\"}"},
    };
}

// Gives two lowercase digits per byte, which puts any payload into Python source without quoting
// and keeps failure messages readable.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte such as 0xC2 gives the indexes 12 and 2, and not a negative one
    // where char is signed.
    for (unsigned char byte : bytes)
    {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// A payload that doesn't parse or has no error member gives a marker text, so the caller's
// comparison fails with a readable message.
std::string errorOf(const Event& event)
{
    rapidjson::Document document;
    if (!parseJson(document, event->data) || !document.IsObject() || !document.HasMember("error"))
        return "<no error member>";
    return document["error"].GetString();
}

} // namespace

// Comparing the whole text also fixes the member order and the absence of spaces, which a JSON
// reader would not notice.
TEST(LoaderEventPayload, EveryFactoryWritesItsCompactPayload)
{
    for (const auto& c : payloadCases())
    {
        SCOPED_TRACE(c.what);
        // Stops the test at a null event, since the next lines dereference it.
        ASSERT_TRUE(c.event);
        EXPECT_EQ(c.event->type, c.type);
        EXPECT_EQ(c.event->data, c.payload);
    }
}

// Writes a script with one check per table row, runs it and judges both its exit status and its
// output.
TEST(LoaderEventPayload, Python3ReadsEveryPayloadAsIntended)
{
    char path[] = "/tmp/loader-event-payloadsXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The stream lives in its own block, so it is flushed and closed before Python opens the
        // script.
        std::ofstream script(path);
        script << "import json\nbad = 0\n";
        for (const auto& c : payloadCases())
        {
            // An empty payload is not JSON, so the script maps it to None instead of calling
            // json.loads.
            script << "p = bytes.fromhex('" << hex(c.event->data) << "').decode('utf-8')\n"
                   << "v = json.loads(p) if p else None\n"
                   << "if v != " << c.python << ":\n    print('mismatch: " << c.what << "', repr(v))\n    bad += 1\n";
        }
        script << "print('checked', bad)\nraise SystemExit(1 if bad else 0)\n";
    }
    // Standard error is merged into the pipe, so a Python traceback shows up in the failure
    // message.
    FILE* pipe = popen(("/usr/bin/python3 " + std::string(path) + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // Reads to the end of the output before pclose waits for the child, which could otherwise
    // block on a full pipe.
    while (fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    const int status = pclose(pipe);
    unlink(path);
    EXPECT_EQ(status, 0) << output;
    // Shows that the script got to its last line with no mismatch; mismatch lines would come
    // before this text.
    EXPECT_EQ(output, "checked 0\n");
}

// 15 is the last type with a name. The type is a plain 32-bit number, so larger and negative
// values are possible and must give Unknown instead of reading outside the names.
TEST(LoaderEventText, TypeNames)
{
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "NoEvent"},
        {3, "SecurityUnlocked"},
        {9, "SomeMemoryProgrammed"},
        {15, "NegativeAcknowledge"},
        {16, "Unknown"},
        {255, "Unknown"},
        {-1, "Unknown"},
        {INT32_MIN, "Unknown"},
    };
    for (const auto& [type, name] : cases)
        EXPECT_EQ(LoaderEvent::typeName(LoaderEvent(type, "")), name) << type;
}

// The payload follows the name after a colon and is left out when empty. It is printed as it
// stands, so it need not be JSON, as the last case shows.
TEST(LoaderEventText, StreamForms)
{
    const std::pair<Event, const char*> cases[] = {
        {Event(), "<null>"},
        {LoaderEvent::makeImageVerified(), "ImageVerified"},
        {LoaderEvent::makeErrorOccurred("x"), R"(ErrorOccurred: {"error":"x"})"},
        {boost::make_shared<LoaderEvent>(99, "raw"), "Unknown: raw"},
    };
    for (const auto& [event, text] : cases)
    {
        std::ostringstream out;
        // Streams the pointer itself. Boost's generic operator for shared_ptr would print an
        // address here and not the event.
        out << event;
        EXPECT_EQ(out.str(), text);
    }
}

// A known code is shown by its text, an unknown one as two uppercase hex digits, such as 0x05 or
// 0x7F. The service is written in lowercase without padding, giving 0x7 and 0x2e.
TEST(LoaderEventNegativeAcknowledge, Messages)
{
    const struct
    {
        std::int32_t service;
        std::int32_t code;
        const char* message;
    } cases[] = {
        {0x27, 0x35, "Negative acknowledge 'invalid key' for service 0x27."},
        {0x34, 0x78, "Negative acknowledge 'NA_RCRRP' for service 0x34."},
        {0x31, 0x7F, "Negative acknowledge '0x7F' for service 0x31."},
        {0x7, 0x11, "Negative acknowledge 'service not supported' for service 0x7."},
        {0x10, 0x05, "Negative acknowledge '0x05' for service 0x10."},
        {0x2E, 0x13, "Negative acknowledge 'incorrect msg length or invalid format' for service 0x2e."},
        {0x3E, 0x21, "Negative acknowledge 'busy - repeat request' for service 0x3e."},
        {0x22, 0x22, "Negative acknowledge 'conditions not correct' for service 0x22."},
        {0x36, 0x24, "Negative acknowledge 'request sequence error' for service 0x36."},
        {0x31, 0x31, "Negative acknowledge 'request out of range' for service 0x31."},
        {0x27, 0x33, "Negative acknowledge 'security access denied' for service 0x27."},
        {0x27, 0x36, "Negative acknowledge 'exceeded number of attempts' for service 0x27."},
        {0x10, 0x12, "Negative acknowledge 'subfunction not supported' for service 0x10."},
    };
    for (const auto& c : cases)
    {
        const auto event = LoaderEvent::makeNegativeAcknowledge(c.service, c.code);
        EXPECT_EQ(event->type, LoaderEvent::NegativeAcknowledge);
        EXPECT_EQ(errorOf(event), c.message);
    }
}

// Texts come from devices and files: whatever their bytes, the payload parses and reads back the text up
// to its first NUL, bytes of 0x80 and above unchanged.
TEST(LoaderEventPayload, RandomTextsAlwaysGiveParsablePayloads)
{
    std::mt19937 random(2212);
    // The length range includes 0, so empty texts are covered as well.
    std::uniform_int_distribution<int> byte(0, 255), length(0, 64), pick(0, 3);
    for (int round = 0; round < 2000; ++round)
    {
        std::string text;
        for (int i = length(random); i > 0; --i)
        {
            const int kind = pick(random);
            // A quarter of the characters are control codes, a quarter are a quote, backslash or
            // slash, and the rest are any byte. This makes the characters that need escaping far
            // more frequent than plain random bytes would.
            text += char(kind == 0 ? byte(random) % 0x20 : kind == 1 ? "\"\\/"[byte(random) % 3] : byte(random));
        }
        // Without a NUL, find returns npos and substr keeps the whole text.
        const std::string expected = text.substr(0, text.find('\0'));
        const auto event = LoaderEvent::makeLinkError(text);
        rapidjson::Document document;
        // Random bytes are seldom valid UTF-8, so this also requires that parseJson accepts such
        // strings.
        ASSERT_TRUE(parseJson(document, event->data)) << hex(event->data);
        ASSERT_TRUE(document.IsObject());
        const auto& error = document["error"];
        // Built with the explicit length, so a NUL that got into the value would show as a
        // difference.
        EXPECT_EQ(std::string(error.GetString(), error.GetStringLength()), expected);
        EXPECT_TRUE(document["link"].IsTrue());
        EXPECT_EQ(event->data.find_first_of(std::string("\n\r\t", 3)), std::string::npos);
        // Unsigned again, because bytes from 0x80 up would compare as negative where char is
        // signed and fail the check.
        for (unsigned char c : event->data)
            ASSERT_GE(c, 0x20) << hex(event->data);
    }
}
