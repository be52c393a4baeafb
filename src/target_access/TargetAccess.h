#pragma once

#include <cstdint>

// The interface of the target-access plug-ins, which hold the secret that unlocks a secured device and
// answer its challenge. Plug-ins are built apart from the loaders, so the order of the virtual operations
// is part of the contract.
//
// A plug-in library "libKx<Module>.so" exports create and getVersion. An instance is used as: init (must
// succeed first), any number of supportsChallenge/getChallengeResponse, then destroy, never delete.
class TargetAccess
{
public:
    // The JSON parameter text; false (with a line on standard output that names no value) when refused.
    virtual bool init(const char* json) = 0;
    virtual bool supportsChallenge() = 0;
    // False, with the response and its length untouched, when the lengths do not fit.
    virtual bool getChallengeResponse(const unsigned char* challenge, unsigned int challengeLength,
                                      unsigned int responseCapacity, unsigned char* response,
                                      unsigned int* responseLength) = 0;
    // Deletes the object inside its plug-in.
    virtual void destroy() = 0;
    virtual ~TargetAccess() = default;
};

// The exports of a target-access plug-in library.
using TargetAccessCreateFunction = TargetAccess* (*)();
using TargetAccessGetVersionFunction = std::int32_t (*)();

// What getVersion returns.
inline constexpr std::int32_t kTargetAccessInterfaceVersion = 0;
