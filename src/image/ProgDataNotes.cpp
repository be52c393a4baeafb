/*
 * Handles notes, the JSON definitions kept inside them, the text reports and the comparison of two
 * images. A note is raw bytes; a definition is simply a note that parses as a JSON object with the
 * wanted member, so it is searched for by parsing the notes in order on each request. Reports are
 * written to a stream supplied by the caller, and getInfo() collects the same output in a string.
 */
#include "image/ProgData.h"

#include "image/HexText.h"
#include "image/JsonParse.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <iostream>
#include <sstream>

namespace {

std::string noteText(const std::vector<uint8_t>& note)
{
    return std::string(note.begin(), note.end());
}

// The key refers to the characters of `name` without copying them, which suffices because it is
// needed only during the search. An absent name yields MemberEnd().
rapidjson::Value::ConstMemberIterator findMember(const rapidjson::Value& object, const std::string& name)
{
    // Byte-wise, so a name holding a NUL character compares in full.
    return object.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
}

bool isDefinitionOf(const rapidjson::Document& document, const std::string& name)
{
    // The object test has to come first, since RapidJSON permits a member search only on objects.
    return document.IsObject() && findMember(document, name) != document.MemberEnd();
}

} // namespace

bool ProgData::addNote(std::string text)
{
    mNotes.emplace_back(text.begin(), text.end());
    return true;
}

bool ProgData::addNote(std::vector<uint8_t> bytes)
{
    mNotes.push_back(std::move(bytes));
    return true;
}

std::string ProgData::getNoteAsString(int index) const
{
    // Out-of-range indexes give an empty string; getDefinition() relies on this when the search
    // returns -1.
    if (index < 0 || static_cast<size_t>(index) >= mNotes.size())
        return {};
    return noteText(mNotes[static_cast<size_t>(index)]);
}

// Notes that do not parse are skipped, and the lowest index wins when several define the same
// name. Every call parses again, so the result stays right after notes change.
int ProgData::findDefinitionNote(const std::string& name) const
{
    for (size_t i = 0; i < mNotes.size(); ++i)
    {
        rapidjson::Document document;
        if (parseJson(document, noteText(mNotes[i])) && isDefinitionOf(document, name))
            return static_cast<int>(i);
    }
    return -1;
}

std::string ProgData::getDefinition(std::string name) const
{
    return getNoteAsString(findDefinitionNote(name));
}

// The stored note is touched only after the old definition was found and the new text proved to be
// an object with the same member. Other members of the new text are ignored.
bool ProgData::replaceDefinition(std::string name, std::string definition)
{
    const int index = findDefinitionNote(name);
    if (index < 0)
        return false;
    rapidjson::Document replacement;
    if (!parseJson(replacement, definition))
    {
        std::cout << "Invalid new definition." << std::flush;
        return false;
    }
    if (!isDefinitionOf(replacement, name))
        return false;

    std::vector<uint8_t>& note = mNotes[static_cast<size_t>(index)];
    rapidjson::Document document;
    // This text already parsed in findDefinitionNote(), which hands back only an index, so the
    // result is not tested again.
    parseJson(document, noteText(note));
    auto& allocator = document.GetAllocator();
    // RemoveMember moves the last member into the freed place; readers of stored notes expect that order.
    const rapidjson::Value key{rapidjson::StringRef(name.data(), name.size())};
    // Replacing a in an object with members a, b, c gives the order c, b, a: c fills the gap and
    // the new a is appended.
    document.RemoveMember(document.FindMember(key));
    // Name and value are deep-copied with this document's allocator, because the value found
    // belongs to the memory of the other document.
    document.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                       rapidjson::Value(findMember(replacement, name)->value, allocator), allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    note.assign(buffer.GetString(), buffer.GetString() + buffer.GetSize());
    return true;
}

void ProgData::printNotes(std::ostream& out) const
{
    for (const auto& note : mNotes)
        out << "Note: " << noteText(note) << '\n';
}

void ProgData::printMap(std::ostream& out) const
{
    out << "ProgData Map:" << std::endl;
    out << "- LAU in bytes: " << std::to_string(mLauInBytes) << std::endl;
    out << (mLittleEndian ? "- Little Endian" : "- Big Endian") << std::endl;
    out << "- Start-Address: 0x" << hexText(mStartAddress) << std::endl;
    for (const auto& [start, bytes] : mSegments)
    {
        // Lengths are in units: 64 bytes with 2-byte units are reported as 32 units, in
        // hexadecimal.
        out << "- Address: 0x" << hexText(start) << " Length [lau]: 0x"
            << hexText(static_cast<uint32_t>(unitCount(bytes.size()))) << std::endl;
    }
    out << std::dec;
}

void ProgData::printAll(std::ostream& out, int mode) const
{
    if (mode == 10)
    {
        // The loader is printed first and in the same mode, so nested loaders come out innermost
        // first.
        if (mLoader)
            mLoader->printAll(out, 10);
        printMap(out);
        printNotes(out);
        return;
    }

    rapidjson::Document banner;
    if (parseJson(banner, getDefinition("banner")))
    {
        // No check against MemberEnd() is needed for a definition that was found, since having
        // this member is what qualified the note.
        const auto member = findMember(banner, "banner");
        if (member->value.IsString() && member->value.GetStringLength() > 0)
            out << std::string(member->value.GetString(), member->value.GetStringLength()) << '\n';
    }
    for (const auto& [start, bytes] : mSegments)
    {
        out << "- Data at address 0x" << hexText(start) << ", length = 0x"
            << hexText(static_cast<uint32_t>(unitCount(bytes.size()))) << '\n';
    }
    out << (mLittleEndian ? "- Format: Little Endian" : "- Format: Big Endian") << '\n';
    out << "- LAU in bytes: " << std::to_string(mLauInBytes) << '\n';
}

std::string ProgData::getInfo(int mode) const
{
    std::ostringstream text;
    printAll(text, mode);
    return text.str();
}

bool ProgData::compareBinary(const ProgData& other, bool& equal, std::ostream& report) const
{
    equal = false;
    if (mLauInBytes != other.mLauInBytes)
    {
        report << "Architecture does not match." << '\n';
        return false;
    }
    // Every unit either image holds; an absent unit reads as erased in both.
    for (const ProgData* holder : {&other, this})
    {
        // Both images take a turn as holder, so data present on one side only is noticed too.
        // Addresses that neither holds are not visited.
        for (const auto& [start, bytes] : holder->mSegments)
        {
            const uint64_t end = start + unitCount(bytes.size());
            // The counter is 64 bits wide because a segment may end at 0x100000000, a bound that a
            // 32-bit counter could not reach.
            for (uint64_t unit = start; unit < end; ++unit)
            {
                const auto address = static_cast<unsigned int>(unit);
                // The mask reduces the 0xFFFFFFFF of an absent 2-byte unit to 0xFFFF, the value of
                // an erased one. Values of 1-byte units pass unchanged.
                const unsigned otherValue = other.getVal(address) & 0xFFFF;
                const unsigned ownValue = getVal(address) & 0xFFFF;
                if (otherValue != ownValue)
                {
                    report << "Binary data mismatch at: 0x" << hexText(address) << " 0x" << hexText(otherValue)
                           << " versus 0x" << hexText(ownValue) << '\n';
                    return false;
                }
            }
        }
    }
    report << "Binary data matches." << '\n';
    equal = true;
    return true;
}
