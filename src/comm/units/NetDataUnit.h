#pragma once

#include "comm/units/DataUnit.h"

// The unit types of a NetDataUnit. Values 2 and 6 have no enumerator; they print as "Unknown".
struct NetDataUnitKinds
{
    enum NetDataUnitType : std::int32_t
    {
        Request = 0,
        Confirmation = 1,
        Indication = 3,
        ChangeParameterRequest = 4,
        ChangeParameterConfirmation = 5,
    };
    using Type = NetDataUnitType;

    static constexpr DataUnitTypeText kTypeTexts[] = {{Request, "Request"},
                                                      {Confirmation, "Confirmation"},
                                                      {Indication, "Indication"},
                                                      {ChangeParameterRequest, "Change Parameter Request"},
                                                      {ChangeParameterConfirmation, "Change Parameter Confirmation"}};

    // Set from the local clock while the module holding this class is initialised.
    static const boost::posix_time::ptime mNetEpoch;
};

// One message between a loader and its network layer (DataUnit tells the rest).
class NetDataUnit : public DataUnit<NetDataUnit, NetDataUnitKinds>
{
public:
    using NetDataUnitResult = Result;
    using DataUnit::DataUnit;
};

extern template class DataUnit<NetDataUnit, NetDataUnitKinds>;
