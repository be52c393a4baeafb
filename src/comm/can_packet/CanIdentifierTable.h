#pragma once

#include <cstdint>
#include <map>
#include <optional>

// Which CAN identifier carries which (source, target) address pair, in both directions. Filled by the CAN
// packet adapter's "canid" parameter; entries are added, never replaced or removed.
class CanIdentifierTable
{
public:
    struct Identifier
    {
        unsigned int id = 0;
        bool extended = false;
    };

    struct Addresses
    {
        std::uint8_t sa = 0;
        std::uint8_t ta = 0;
    };

    // Adds (sa, ta) → (id, extended) and (id, extended) → (sa, ta) where each is still free; true only when
    // both were new. One direction may be added while the other was taken. The flag is taken as frames carry
    // it (CanMessage::isExtendedId), so an identifier above 11 bits matches its extended frames either way.
    bool add(std::uint8_t sa, std::uint8_t ta, Identifier identifier);

    // The identifier a request from `sa` to `ta` goes out with.
    std::optional<Identifier> findIdentifier(std::uint8_t sa, std::uint8_t ta) const;
    // Whether any pair from `sa` has an entry.
    bool hasSource(std::uint8_t sa) const;
    // The pair a frame carries, keyed by the frame's own identifier and extended flag; 0 and 0 when unknown.
    Addresses findAddresses(unsigned int id, bool extended) const;

private:
    std::map<std::uint8_t, std::map<std::uint8_t, Identifier>> mIdLookup;
    std::map<unsigned int, std::map<bool, Addresses>> mAddressLookup;
};
