/*
 * Answers each error query with the stored reason, whatever code is asked for; detail may be null.
 */
#include "kxemu/emu/plugin/FailedEmuAdapter.h"

FailedEmuAdapter::FailedEmuAdapter(std::string reason) : mReason(std::move(reason)) {}

int FailedEmuAdapter::getErrorCode()
{
    return 1;
}

void FailedEmuAdapter::getErrorDescription(int, std::string& text, int* detail)
{
    text = mReason;
    if (detail)
        *detail = 0;
}
