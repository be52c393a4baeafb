/*
 * Keeps two nested maps, one from address pair to identifier and one back; add fills both, and the
 * lookups go through find or count, so asking for an unknown key inserts nothing.
 */
#include "comm/can_packet/CanIdentifierTable.h"

#include "kxcan/can/CanMessage.h"

bool CanIdentifierTable::add(std::uint8_t sa, std::uint8_t ta, Identifier identifier)
{
    // Settled before either insert, so both directions hold the same flag.
    identifier.extended = CanMessage::isExtendedId(identifier.id, identifier.extended);
    const bool newPair = mIdLookup[sa].emplace(ta, identifier).second;
    // An existing entry wins. With (1,2) on 0x100, adding (3,2) on 0x100 returns false, yet (3,2)
    // now sends with 0x100 while received 0x100 frames still map to (1,2).
    const bool newIdentifier = mAddressLookup[identifier.id].emplace(identifier.extended, Addresses{sa, ta}).second;
    return newPair && newIdentifier;
}

std::optional<CanIdentifierTable::Identifier> CanIdentifierTable::findIdentifier(std::uint8_t sa, std::uint8_t ta) const
{
    const auto source = mIdLookup.find(sa);
    if (source == mIdLookup.end())
        return std::nullopt;
    const auto target = source->second.find(ta);
    if (target == source->second.end())
        return std::nullopt;
    return target->second;
}

bool CanIdentifierTable::hasSource(std::uint8_t sa) const
{
    return mIdLookup.count(sa) != 0;
}

CanIdentifierTable::Addresses CanIdentifierTable::findAddresses(unsigned int id, bool extended) const
{
    const auto byId = mAddressLookup.find(id);
    if (byId == mAddressLookup.end())
        return {};
    const auto byFlag = byId->second.find(extended);
    if (byFlag == byId->second.end())
        return {};
    return byFlag->second;
}
