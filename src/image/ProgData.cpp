/*
 * Keeps an image as a map from start address to bytes and provides the copying, insertion, merging
 * and address lookup that the rest of the class builds on. Values of 16 and 32 bits are narrowed
 * step by step until they reach the byte overload of addSegment, where the checks are made.
 * Insertion compares start addresses but not extents, so overlaps stay unnoticed until
 * consolidate() runs. Lookups go through firstSegmentFrom() and count on segments that do not
 * overlap.
 */
#include "image/ProgData.h"

// The unit size is taken unchecked here; addSegment() is what refuses data for sizes other than 1
// and 2.
ProgData::ProgData(bool littleEndian, int lauInBytes)
    : mLauInBytes(lauInBytes), mLittleEndian(littleEndian), mStartAddress(0)
{
}

// The loader is held by a unique_ptr, so it is cloned through this same constructor, which repeats
// for a loader that has a loader of its own.
ProgData::ProgData(const ProgData& other)
    : mLastError(other.mLastError),
      mLauInBytes(other.mLauInBytes),
      mLittleEndian(other.mLittleEndian),
      mStartAddress(other.mStartAddress),
      mSegments(other.mSegments),
      mNotes(other.mNotes),
      mLoader(other.mLoader ? std::make_unique<ProgData>(*other.mLoader) : nullptr)
{
}

// mSegments is left out of the initialiser list on purpose: it starts empty and the loop adds what
// passes the filter.
ProgData::ProgData(const ProgData& other, const std::map<unsigned int, unsigned int>& filter)
    : mLastError(other.mLastError),
      mLauInBytes(other.mLauInBytes),
      mLittleEndian(other.mLittleEndian),
      mStartAddress(other.mStartAddress),
      mNotes(other.mNotes),
      mLoader(other.mLoader ? std::make_unique<ProgData>(*other.mLoader) : nullptr)
{
    for (const auto& [start, bytes] : other.mSegments)
    {
        // Ends are computed in 64 bits so that neither a segment nor a range at the top of the address
        // space wraps around.
        const uint64_t end = start + other.unitCount(bytes.size());
        for (const auto& [rangeStart, rangeLength] : filter)
        {
            // Each range is tested alone and segments are not trimmed. With a range of 0x20 units
            // at 0x100, a segment covering 0x110 to 0x120 (end exclusive) is kept, while one
            // ending at 0x121 is dropped, even if a second range starts at 0x120.
            if (start >= rangeStart && uint64_t{rangeStart} + rangeLength >= end)
            {
                mSegments.emplace(start, bytes);
                break;
            }
        }
    }
}

ProgData& ProgData::operator=(const ProgData& other)
{
    if (this != &other)
    {
        // Copying first means that an exception leaves this image unchanged. It also allows
        // assigning from this image's own loader, which is destroyed only by the last move below.
        ProgData copy(other);
        mLastError = std::move(copy.mLastError);
        mLauInBytes = copy.mLauInBytes;
        mLittleEndian = copy.mLittleEndian;
        mStartAddress = copy.mStartAddress;
        mSegments = std::move(copy.mSegments);
        mNotes = std::move(copy.mNotes);
        mLoader = std::move(copy.mLoader);
    }
    return *this;
}

ProgData::~ProgData() = default;

bool ProgData::addSegment(int address, std::vector<uint8_t> bytes)
{
    // Every other operation divides by the unit size; an image of any other size holds nothing.
    if (mLauInBytes != 1 && mLauInBytes != 2)
    {
        mLastError = "Unsupported unit size.";
        return false;
    }
    // Nothing is stored for empty input, so it does not occupy a start address, yet it counts as
    // success.
    if (bytes.empty())
        return true;
    if (bytes.size() % static_cast<unsigned>(mLauInBytes) != 0)
    {
        mLastError = "Invalid number of bytes.";
        return false;
    }
    const auto start = static_cast<unsigned int>(address);
    // The sum is 64 bits wide. One single-byte unit at 0xFFFFFFFF ends exactly at the limit and is
    // accepted; two are refused.
    if (start + unitCount(bytes.size()) > kAddressSpaceEnd)
    {
        mLastError = "Segment exceeds the address space.";
        return false;
    }
    // Must precede the emplace, which would keep the old segment and still let this method report
    // success.
    if (mSegments.count(start) != 0)
    {
        mLastError = "Data already exists for this address.";
        return false;
    }
    mSegments.emplace(start, std::move(bytes));
    return true;
}

bool ProgData::addSegment(std::pair<unsigned int, std::vector<uint8_t>> segment)
{
    return addSegment(static_cast<int>(segment.first), std::move(segment.second));
}

bool ProgData::addSegment(int address, std::vector<uint16_t> values)
{
    // The value 0x1234 becomes 34 12 in a little-endian image with 1-byte units and 12 34 in the
    // other cases.
    const bool lowByteFirst = mLittleEndian && mLauInBytes == 1;
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (const uint16_t value : values)
    {
        const auto low = static_cast<uint8_t>(value & 0xFF);
        const auto high = static_cast<uint8_t>(value >> 8);
        bytes.push_back(lowByteFirst ? low : high);
        bytes.push_back(lowByteFirst ? high : low);
    }
    return addSegment(address, std::move(bytes));
}

bool ProgData::addSegment(int address, std::vector<uint32_t> values)
{
    std::vector<uint16_t> halves;
    halves.reserve(values.size() * 2);
    for (const uint32_t value : values)
    {
        const auto low = static_cast<uint16_t>(value & 0xFFFF);
        const auto high = static_cast<uint16_t>(value >> 16);
        // The flag orders the halves here, and the 16-bit overload then orders the bytes. Little
        // endian, 0x12345678 ends up as 78 56 34 12 with 1-byte units and as 56 78 12 34 with
        // 2-byte units.
        halves.push_back(mLittleEndian ? low : high);
        halves.push_back(mLittleEndian ? high : low);
    }
    return addSegment(address, std::move(halves));
}

bool ProgData::consolidate()
{
    for (auto run = mSegments.begin(); run != mSegments.end(); ++run)
    {
        // Measure the run of touching segments first, so that it grows with one allocation: appending
        // segment by segment reallocated and copied the run over and over.
        uint64_t runEnd = run->first + unitCount(run->second.size());
        size_t runBytes = run->second.size();
        bool overlap = false;
        auto last = std::next(run);
        for (; last != mSegments.end() && last->first <= runEnd; ++last)
        {
            // A run from 0x100 with 16 units ends at 0x110: a segment at 0x110 extends it, one at
            // 0x108 is an overlap and stays separate.
            if (last->first < runEnd)
            {
                overlap = true;
                break;
            }
            runEnd += unitCount(last->second.size());
            runBytes += last->second.size();
        }
        const auto first = std::next(run);
        if (first != last)
        {
            run->second.reserve(runBytes);
            for (auto next = first; next != last; ++next)
                run->second.insert(run->second.end(), next->second.begin(), next->second.end());
            mSegments.erase(first, last);
        }
        // Checked after the merge, so a failed call still leaves the segments before the conflict
        // merged.
        if (overlap)
        {
            mLastError = "Data overlap.";
            return false;
        }
    }
    return true;
}

void ProgData::eraseAllSegments()
{
    mSegments.clear();
}

void ProgData::prune()
{
    mNotes.clear();
    mLoader.reset();
}

bool ProgData::addLoader(const ProgData& loader)
{
    // The copy is complete before the previous loader is released, so passing the current loader,
    // or this image itself, works.
    mLoader = std::make_unique<ProgData>(loader);
    return true;
}

ProgData::SegmentMap::const_iterator ProgData::firstSegmentFrom(unsigned int address) const
{
    // Only the segment before the upper bound can cover the address. With 16 units at 0x100 and a
    // segment at 0x200, address 0x105 yields the first, 0x150 the second, and an address past both
    // yields end().
    auto after = mSegments.upper_bound(address);
    if (after != mSegments.begin())
    {
        const auto candidate = std::prev(after);
        if (address < candidate->first + unitCount(candidate->second.size()))
            return candidate;
    }
    return after;
}

unsigned int ProgData::getVal(unsigned int address) const
{
    const auto segment = firstSegmentFrom(address);
    if (segment == mSegments.end() || segment->first > address)
        return mLauInBytes == 1 ? 0xFFu : 0xFFFFFFFFu;
    const std::vector<uint8_t>& bytes = segment->second;
    // Units to bytes: address 0x103 in a segment at 0x100 with 2-byte units is byte offset 6.
    const size_t offset = size_t{address - segment->first} * static_cast<unsigned>(mLauInBytes);
    if (mLauInBytes == 2)
        return bytes[offset] * 256u + bytes[offset + 1];
    return bytes[offset];
}

unsigned int ProgData::getBottomAddress() const
{
    return mSegments.empty() ? 0 : mSegments.begin()->first;
}

unsigned int ProgData::getTopAddress() const
{
    if (mSegments.empty())
        return 0;
    const auto& [start, bytes] = *mSegments.rbegin();
    return static_cast<unsigned int>(start + unitCount(bytes.size()));
}
