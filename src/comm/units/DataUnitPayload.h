#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// The payload handling of DataUnit, the common part of NetDataUnit and PacketDataUnit.
namespace dataunit
{
using Bytes = std::vector<unsigned char>;

// Replaces `bytes` with `count` words, each high byte first. A null `words` gives an empty payload.
void assignWords(Bytes& bytes, const unsigned short* words, std::size_t count);

// Replaces `bytes` with the first `length` bytes at `data`. A null `data` gives an empty payload.
void assignBytes(Bytes& bytes, const unsigned char* data, std::size_t length);

// The payload as big-endian words; an odd payload ends in a word whose low byte is 0.
std::vector<unsigned short> wordView(const Bytes& bytes);

// Copies the payload into a caller's buffer of `capacity` bytes; false and *length 0 when it does not fit.
bool copyBytesOut(const Bytes& bytes, unsigned char* buffer, unsigned short* length, unsigned short capacity);

// Copies the word view into a caller's buffer of `capacity` words; false and *count 0 when it does not fit.
bool copyWordsOut(const Bytes& bytes, unsigned short* buffer, unsigned short* count, unsigned short capacity);

// Printable text: every byte the global locale does not class as printable becomes \xNN.
std::string escapedText(const Bytes& bytes);

// The text form: type, (OK)/(ERROR), addresses and the bytes in hexadecimal; leaves the stream decimal.
void writeTextForm(std::ostream& out, const char* typeText, std::int32_t result, unsigned char ta, unsigned char sa,
                   const Bytes& bytes);

// Milliseconds of local time since `epoch`, truncated toward zero and kept in the low 32 bits.
std::uint32_t millisecondsSince(const boost::posix_time::ptime& epoch);
} // namespace dataunit
