#pragma once

#include "RecordingRelay.h"

#include <cstdint>
#include <vector>

// The XBL kernel's program request, told apart by the payload of a decoded frame.
bool isProgramRequest(const std::vector<std::uint8_t>& payload);

// Holds the relay once the first program request went through: the next one stays unanswered.
RecordingRelay::HoldCondition afterFirstProgramRequest();
