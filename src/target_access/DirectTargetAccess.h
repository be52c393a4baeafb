#pragma once

#include "target_access/TargetAccess.h"
#include "target_access/TargetAccessKey.h"

// A module for devices that take the key itself: no challenge, the response is the configured key
// (8 or 16 bytes) in its given order.
class DirectTargetAccess final : public TargetAccess
{
public:
    bool init(const char* json) override;
    bool supportsChallenge() override { return false; }
    bool getChallengeResponse(const unsigned char* challenge, unsigned int challengeLength,
                              unsigned int responseCapacity, unsigned char* response,
                              unsigned int* responseLength) override;
    void destroy() override { delete this; }

private:
    TargetAccessKey mKey;
};
