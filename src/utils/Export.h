#pragma once

// Marks the C entry points of a plug-in or shared library; everything else stays hidden.
#define TVX_EXPORT extern "C" __attribute__((visibility("default")))
