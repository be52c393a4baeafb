#pragma once

#include "target_access/TargetAccess.h"
#include "target_access/TargetAccessKey.h"
#include "target_access/XteaChallengeResponse.h"

// A module that answers an 8-byte challenge with the XTEA response under a 16-byte key.
class XteaTargetAccess : public TargetAccess
{
public:
    bool init(const char* json) override;
    bool supportsChallenge() override { return true; }
    bool getChallengeResponse(const unsigned char* challenge, unsigned int challengeLength,
                              unsigned int responseCapacity, unsigned char* response,
                              unsigned int* responseLength) override;
    void destroy() override { delete this; }

protected:
    explicit XteaTargetAccess(XteaRightShift shift) : mShift(shift) {}

private:
    XteaRightShift mShift;
    TargetAccessKey mKey;
};

// Logical shifts: standard XTEA.
class DefaultTargetAccess final : public XteaTargetAccess
{
public:
    DefaultTargetAccess() : XteaTargetAccess(XteaRightShift::Logical) {}
};

// Arithmetic shifts, for the devices made with that variant.
class LegacyTargetAccess final : public XteaTargetAccess
{
public:
    LegacyTargetAccess() : XteaTargetAccess(XteaRightShift::Arithmetic) {}
};
