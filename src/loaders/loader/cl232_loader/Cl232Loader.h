#pragma once

#include "loaders/loader/cl232_protocol/Cl232Sequence.h"

#include <cstdint>
#include <functional>
#include <string>

// One stage of a programming job on a device that already runs the CL232 flash kernel over a serial
// link: the adapter's rate, ping, an optional faster rate, then Cl232Sequence's identification, unlock,
// flash API, erase and program, chosen by the mode. Every step runs on the network adapter's io_context and
// starts the next from its handler; the run ends in exactly one final report.
class Cl232Loader final : public Cl232Sequence
{
public:
    Cl232Loader();
    ~Cl232Loader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;
    // Cancels the adapter and makes sure the run reports its end: a request put just before the cancel
    // reaches the network layer after it and is dropped there without an answer.
    void cancel() override;

private:
    // The final reports, with their communication-log lines.
    void fail(const std::string& text, bool link = false) override;
    void canceled() override;
    // An adapter rate change; `failText` for every refusal but the cancel.
    void setRate(std::uint32_t rate, const char* failText, const char* refusedText, std::function<void()> next);

    void stepStartRate();
    void stepBaudChange();
};
