#pragma once

#include "emu/NullEmuAdapter.h"

#include <string>

// What an emulator plug-in hands out when making its adapter failed: it touches no target, and connect
// fails with the reason, which getErrorDescription reports.
class FailedEmuAdapter : public NullEmuAdapter
{
public:
    explicit FailedEmuAdapter(std::string reason);

    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* detail) override;

    const std::string& reason() const { return mReason; }

private:
    std::string mReason;
};
