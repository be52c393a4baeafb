#pragma once

#include "comm/units/DataUnit.h"

// The unit types of a PacketDataUnit, numbered apart from a NetDataUnit's. Values without an enumerator
// print as "Unknown".
struct PacketDataUnitKinds
{
    enum PacketDataUnitType : std::int32_t
    {
        Request = 0,
        Confirmation = 1,
        Indication = 2,
        ChangeParameterRequest = 3,
        ChangeParameterConfirmation = 4,
        BreakSendRequest = 5,
        BreakReceiveIndication = 6,
    };
    using Type = PacketDataUnitType;

    static constexpr DataUnitTypeText kTypeTexts[] = {
        {Request, "Request"},
        {Confirmation, "Confirmation"},
        {Indication, "Indication"},
        {ChangeParameterRequest, "Change Parameter Request"},
        {ChangeParameterConfirmation, "Change Parameter Confirmation"},
        {BreakSendRequest, "Break Send Request"},
        {BreakReceiveIndication, "Break Receive Indication"},
    };

    // Set from the local clock while the module holding this class is initialised.
    static const boost::posix_time::ptime mNetEpoch;
};

// One message between a network layer and its packet adapter (DataUnit tells the rest).
class PacketDataUnit : public DataUnit<PacketDataUnit, PacketDataUnitKinds>
{
public:
    using PacketDataUnitResult = Result;
    using DataUnit::DataUnit;
};

extern template class DataUnit<PacketDataUnit, PacketDataUnitKinds>;
