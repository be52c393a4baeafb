#pragma once

#include <string>

// One entry of the engine's action catalogue.
struct ActionRecord
{
    std::string name;
    std::string label;    // shown by a user interface
    std::string widget;   // placement hint: "tools" or empty
    std::string feedback; // compact JSON {"type","height","width"}, empty for actions the engine does not perform
    bool enabled = false;
};
