#pragma once

#include "loaders/loader/LoaderEvent.h"

#include <atomic>
#include <cstdint>
#include <string>

// The stage of a programming job as the engine shows it.
enum ProgressStage : std::int32_t
{
    StageIdle = 0,
    StagePinging = 1,
    StageDownloadingKernel = 2,
    StageAccessingTarget = 3,
    StageErasingFlash = 4,
    StageProgramming = 5,
    StageFinalizing = 6,
    StageDone = 7,
    StageError = 8,
};

// "Idle" ... "Done"; "Error" for Error and every value above it.
std::string progressStageName(std::int32_t stage);

// Raised to whole hundredths; magnitudes of 2^52 hundredths or more are left as they are.
double roundUpToHundredths(double fraction);

// An info text as a tool shows it: prefixed with "Info: " when it would read as completion ("Done") or as
// an error line ("Error:"), once blanks, line breaks and the tools' markers are set aside.
std::string guardInfoText(const std::string& info);

// The progress of one programming job, from its loaders' reports to "action_feedback" records. Made by
// each preparation; fed one report at a time, in order, from the loader engine's thread.
//
// Every job ends with exactly one final record, made from the report that ends it (a final state of the
// last loader, or Failed or Canceled of any): progress 1.0 on completion, a non-empty "error" on failure.
// No record before it carries either, and nothing follows it.
class JobProgress
{
public:
    // Loader states as the loader contract numbers them.
    enum State : std::int32_t
    {
        Completed = 0,
        Running = 1,
        Canceled = 2,
        Failed = 3,
    };

    // The loader engine's first report is the job's banner, not a loader's.
    void expectBanner() { mBannerPending = true; }

    // The record list for one report in enable mode `mode` (0 sentences, otherwise stage names); empty
    // when the report gives none.
    std::string onReport(std::int32_t mode, double fraction, int index, std::int32_t state, const LoaderEvent& event);

    // Whether a report of a running loader would change nothing, judged from any thread while reports are
    // being taken: a memory-programmed report that does not raise the shown progress by more than its step,
    // once the job's first report has been taken, whose payload can name no reason. It errs only towards
    // false, since the progress it compares with only grows.
    bool leavesAsIs(double fraction, const LoaderEvent& event) const;

    std::int32_t stage() const { return mStage; }
    double lastFraction() const { return mLastFraction; }
    bool ended() const { return mEnded; }

private:
    std::string takeReport(std::int32_t mode, double fraction, int index, std::int32_t state, const LoaderEvent& event);
    void advanceStage(int index, std::int32_t type, double x, bool& report);
    std::string runningRecord(std::int32_t mode, int index, const LoaderEvent& event, double x);
    std::string finalRecord(std::int32_t mode, int index, std::int32_t state, const LoaderEvent& event, double x);
    std::string fullText(int index, const LoaderEvent& event, bool& parsed);

    double mLastFraction = 0.0;
    std::int32_t mLoaderCount = -1;
    bool mEraseHeadingWritten = false;
    std::int32_t mStage = StageIdle;
    bool mBannerPending = false;
    bool mEnded = false;
    // The last error or info text a loader gave (the banner aside): the reason of a failure report that
    // carries none.
    std::string mLastReason;
    // What leavesAsIs reads of the above from other threads, published after each report.
    std::atomic<bool> mPublishedCounting{false};
    std::atomic<double> mPublishedFraction{0.0};
};
