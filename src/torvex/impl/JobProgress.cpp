/*
 * Turns the reports of a job's loaders into the records a host reads. onReport hands each report
 * to takeReport, which either ends the job through finalRecord or moves the stage on through
 * advanceStage and writes a runningRecord; in mode 0 both can draw their sentences from fullText.
 * Stage, last fraction, erase heading and last reason carry over from one report to the next, so
 * reports must come one at a time and in order. After each one onReport publishes the two values
 * that leavesAsIs reads from other threads.
 */
#include "torvex/impl/JobProgress.h"

#include "image/JsonParse.h"
#include "torvex/impl/ActionFeedback.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

const char* const kNoReason = "The loader stopped without giving a reason.";

// The member as text: a string as it is, any other value as compact JSON; empty when it is missing.
std::string memberText(const rapidjson::Value& object, const char* name)
{
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd())
        return {};
    if (found->value.IsString())
        return std::string(found->value.GetString(), found->value.GetStringLength());
    return toCompactJson(found->value);
}

// Accepts a null object and leaves `text` alone unless it returns true, so callers can chain
// several names with || and pass on whatever payloadObject gave them.
bool stringMember(const rapidjson::Value* object, const char* name, std::string& text)
{
    if (object == nullptr)
        return false;
    const auto found = object->FindMember(name);
    if (found == object->MemberEnd() || !found->value.IsString())
        return false;
    text.assign(found->value.GetString(), found->value.GetStringLength());
    return true;
}

bool linkFlag(const rapidjson::Value* object)
{
    if (object == nullptr)
        return false;
    const auto found = object->FindMember("link");
    // Only a JSON true counts: a missing member, a number or the string "true" gives false.
    return found != object->MemberEnd() && found->value.IsBool() && found->value.GetBool();
}

// The payload as an object, or nullptr.
const rapidjson::Value* payloadObject(rapidjson::Document& document, const LoaderEvent& event)
{
    if (!parseJson(document, event.data) || !document.IsObject())
        return nullptr;
    // The result points into the caller's document, which must outlive it and must not be parsed
    // into again meanwhile.
    return &document;
}

std::string eventText(const LoaderEvent& event)
{
    std::ostringstream text;
    text << LoaderEvent::typeName(event);
    if (!event.data.empty())
        text << ": " << event.data;
    return text.str();
}

// The event types for which fullText gives up when the payload is no object. ErrorOccurred belongs
// here although fullText writes nothing for it: runningRecord reads the payload's "error" right
// after and relies on this check.
bool needsPayload(std::int32_t type)
{
    switch (type)
    {
    case LoaderEvent::SecurityProbed:
    case LoaderEvent::TargetIdentified:
    case LoaderEvent::FlashApiIdentified:
    case LoaderEvent::SomeFlashErased:
    case LoaderEvent::Info:
    case LoaderEvent::ErrorOccurred:
        return true;
    default:
        return false;
    }
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, since an empty text is found at every position and
    // the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// At most 0.99 before the end; a fraction below zero or not a number (a loader's fault) shows as 0.0, which
// the JSON writer can write.
double shownFraction(double x)
{
    return x >= 0.0 ? std::min(0.99, x) : 0.0;
}

std::string withLineBreak(const std::string& text)
{
    return !text.empty() && text.back() == '\n' ? text : text + "\n";
}

// A payload from which no "error" member can be read: the name appears neither as it is nor escaped.
bool namesNoError(const std::string& payload)
{
    return payload.find("error") == std::string::npos && payload.find('\\') == std::string::npos;
}

} // namespace

std::string progressStageName(std::int32_t stage)
{
    // Indexed by ProgressStage: a stage added to the enum before StageDone needs its name at the
    // same position here.
    static const char* const names[] = {"Idle", "Pinging", "DownloadingKernel", "AccessingTarget", "ErasingFlash",
        "Programming", "Finalizing", "Done"};
    return stage >= 0 && stage <= StageDone ? names[stage] : "Error";
}

double roundUpToHundredths(double fraction)
{
    // 0.421 becomes 42.1, is raised to 43 and comes back as 0.43.
    const double hundredths = fraction * 100.0;
    if (!(std::fabs(hundredths) < 4503599627370496.0)) // 2^52: already whole, or not a number
        return hundredths / 100.0;
    return std::ceil(hundredths) / 100.0;
}

std::string guardInfoText(const std::string& info)
{
    // The copy serves the decision only; the caller gets its own text back, prefixed or not.
    // "$Done\n" is reduced to "Done" and returned as "Info: $Done\n", while "Done soon" comes back
    // unchanged.
    std::string copy = info;
    replaceAll(copy, "\r\n", " ");
    replaceAll(copy, "\n", " ");
    replaceAll(copy, "\r", " ");
    replaceAll(copy, "$", " ");
    replaceAll(copy, "@", " ");
    const auto first = copy.find_first_not_of(" \t\n\r\f\v");
    copy = first == std::string::npos ? std::string() : copy.substr(first, copy.find_last_not_of(" \t\n\r\f\v") - first + 1);
    // Completion must match as a whole, but "Error:" counts as soon as the text begins with it;
    // rfind at position 0 tests just the beginning.
    if (copy == "Done" || copy.rfind("Error:", 0) == 0)
        return "Info: " + info;
    return info;
}

// The state is no parameter, so the caller may ask only about reports of a running loader: a final
// report judged here could be dropped and the job would lose its final record.
bool JobProgress::leavesAsIs(double fraction, const LoaderEvent& event) const
{
    // The flag is read before the fraction, the reverse of the order in which onReport stores
    // them, so a reader that sees counting on also sees a fraction at least as new. The comparison
    // repeats the one in advanceStage, negation included, and the two must change together. The
    // payload check is needed because takeReport keeps an "error" text even from a report it then
    // drops.
    return event.type == LoaderEvent::SomeMemoryProgrammed && mPublishedCounting.load(std::memory_order_acquire) &&
           !(roundUpToHundredths(fraction) > mPublishedFraction.load(std::memory_order_acquire) + 0.05) &&
           namesNoError(event.data);
}

std::string JobProgress::onReport(std::int32_t mode, double fraction, int index, std::int32_t state,
    const LoaderEvent& event)
{
    std::string records = takeReport(mode, fraction, index, state, event);
    mPublishedFraction.store(mLastFraction, std::memory_order_release);
    // Stored last, after the fraction it vouches for. It is false before the first report and
    // again after the final one, which sends such reports through takeReport.
    mPublishedCounting.store(!mEnded && !mBannerPending && mLoaderCount >= 0, std::memory_order_release);
    return records;
}

std::string JobProgress::takeReport(std::int32_t mode, double fraction, int index, std::int32_t state,
    const LoaderEvent& event)
{
    if (mEnded)
        return {};
    const bool banner = mBannerPending;
    if (banner)
    {
        mBannerPending = false;
        // Whatever state the banner carries, it counts as running, so the banner cannot end the
        // job.
        state = Running;
    }
    // Loader indexes count down to 0, so the first report tells how many loaders there are: index
    // 1 means two.
    if (mLoaderCount < 0)
        mLoaderCount = index + 1;
    const double x = roundUpToHundredths(fraction);

    // Completed ends the job only from loader 0, the last one. Completed with index 1 is one more
    // running report, as another loader follows, whereas Failed or Canceled ends the job at any
    // index.
    const bool final = state != Running && (index == 0 || state == Failed || state == Canceled);
    if (final)
    {
        mEnded = true;
        return finalRecord(mode, index, state, event, x);
    }

    rapidjson::Document document;
    // The reason is kept before advanceStage may drop the report, so a later failure without a
    // text of its own can still name it.
    std::string reason;
    const rapidjson::Value* payload = payloadObject(document, event);
    // The banner is no loader's word: it never becomes the reason of a failure.
    if (!banner &&
        (stringMember(payload, "error", reason) || (event.type == LoaderEvent::Info && stringMember(payload, "info", reason))))
        mLastReason = reason;

    bool report = true;
    advanceStage(index, event.type, x, report);
    if (!report)
        return {};
    return runningRecord(mode, index, event, x);
}

// Moves the stage on for one event. `report` becomes false only for a memory report that is too
// small a step, and then nothing else has changed.
void JobProgress::advanceStage(int index, std::int32_t type, double x, bool& report)
{
    if (type == LoaderEvent::SomeMemoryProgrammed)
    {
        // With 0.40 shown last, 0.44 is dropped and 0.47 goes through. Written as a negation so
        // that a fraction that is not a number is dropped too. Because only larger values pass,
        // mLastFraction never falls, which leavesAsIs depends on.
        if (!(x > mLastFraction + 0.05))
        {
            report = false;
            return;
        }
        mLastFraction = x;
        // Memory reports may arrive without the events that normally come before them, so they
        // pull the stage forward: to the kernel download for an earlier loader, to programming for
        // loader 0. An erasing stage is left alone and waits for FlashEraseCompleted.
        if (mStage == StageIdle || mStage == StagePinging)
            mStage = index != 0 ? StageDownloadingKernel : StageProgramming;
        else if ((mStage == StageDownloadingKernel || mStage == StageAccessingTarget) && index == 0)
            mStage = StageProgramming;
        return;
    }
    // A loader's error while it goes on is a warning: the job's stage stays.
    if (type == LoaderEvent::ErrorOccurred)
        return;
    // With two loaders the usual path is: connection of loader 1, DownloadingKernel; connection of
    // loader 0, AccessingTarget; first erased sectors, ErasingFlash; erase completed, Programming;
    // programming completed, Finalizing; application launched, Done. An event that does not fit
    // the current stage changes nothing, except that any other event before the first connection
    // gives Pinging.
    switch (mStage)
    {
    case StageIdle:
    case StagePinging:
        if (type == LoaderEvent::ConnectionEstablished)
            mStage = index != 0 ? StageDownloadingKernel : StageAccessingTarget;
        else
            mStage = StagePinging;
        break;
    case StageDownloadingKernel:
    case StageAccessingTarget:
        // Events of an earlier loader do not move the stage here; the target's own stages belong
        // to loader 0.
        if (index != 0)
            break;
        if (type == LoaderEvent::ConnectionEstablished)
            mStage = StageAccessingTarget;
        else if (type == LoaderEvent::SomeFlashErased)
            mStage = StageErasingFlash;
        break;
    case StageErasingFlash:
        if (type == LoaderEvent::FlashEraseCompleted)
            mStage = StageProgramming;
        break;
    case StageProgramming:
        if (type == LoaderEvent::MemoryProgrammingCompleted)
            mStage = StageFinalizing;
        break;
    case StageFinalizing:
        if (type == LoaderEvent::ApplicationLaunched)
            mStage = StageDone;
        break;
    default:
        break;
    }
}

// The sentence for one event in mode 0. `parsed` becomes false when the event needs a payload
// object and has none: runningRecord then writes no record, while finalRecord ignores it and
// writes its record with an empty text.
std::string JobProgress::fullText(int index, const LoaderEvent& event, bool& parsed)
{
    rapidjson::Document document;
    const rapidjson::Value* payload = nullptr;
    parsed = true;
    if (needsPayload(event.type))
    {
        payload = payloadObject(document, event);
        if (payload == nullptr)
        {
            parsed = false;
            return {};
        }
    }
    // Turns the falling index into a rising number: with two loaders, index 1 is stage #1 and
    // index 0 is stage #2.
    const std::int32_t stageNumber = mLoaderCount - index;
    std::string text;
    switch (event.type)
    {
    case LoaderEvent::NoEvent:
    case LoaderEvent::SomeMemoryProgrammed:
    case LoaderEvent::ImageVerified:
    case LoaderEvent::ErrorOccurred:
        break;
    case LoaderEvent::ConnectionEstablished:
        text = (boost::format("Connection for stage #%1% established.\n") % stageNumber).str();
        break;
    case LoaderEvent::SecurityProbed:
    {
        text = "Security probed:\n";
        const auto found = payload->FindMember("attributes");
        if (found != payload->MemberEnd() && found->value.IsArray())
            for (const auto& entry : found->value.GetArray())
                text += (boost::format("- %1%\n") %
                            (entry.IsString() ? std::string(entry.GetString(), entry.GetStringLength())
                                              : toCompactJson(entry)))
                            .str();
        break;
    }
    case LoaderEvent::SecurityUnlocked:
        text = "Security unlocked.\n";
        break;
    case LoaderEvent::AccessAuthorized:
        text = "Access authorized.\n";
        break;
    case LoaderEvent::TargetIdentified:
        text = (boost::format("Target identified:\n- Chip ID: %1%\n- Chip Revision: %2%\n") % memberText(*payload, "id") %
                   memberText(*payload, "rev"))
                   .str();
        break;
    case LoaderEvent::FlashApiIdentified:
        text = (boost::format("Programming using flash API version %1%.\n") % memberText(*payload, "id")).str();
        break;
    case LoaderEvent::SomeFlashErased:
    {
        // The heading comes once per job and without a line break, so that the sectors of later
        // reports join the same line: "Erasing flash: [0][1]", then "[2]". The line break follows
        // with FlashEraseCompleted.
        if (!mEraseHeadingWritten)
        {
            text = "Erasing flash: ";
            mEraseHeadingWritten = true;
        }
        const auto found = payload->FindMember("sectors");
        if (found != payload->MemberEnd() && found->value.IsArray())
            for (const auto& entry : found->value.GetArray())
                text += "[" +
                        (entry.IsString() ? std::string(entry.GetString(), entry.GetStringLength()) : toCompactJson(entry)) +
                        "]";
        break;
    }
    case LoaderEvent::FlashEraseCompleted:
        text = "\n";
        break;
    case LoaderEvent::MemoryProgrammingCompleted:
        text = (boost::format("Completed download stage #%1%.\n") % stageNumber).str();
        break;
    case LoaderEvent::ApplicationLaunched:
        // The launch of an earlier loader's program is no end of the job, so it gives no sentence.
        if (index == 0)
            text = "Programming complete.\n";
        break;
    case LoaderEvent::Info:
        text = memberText(*payload, "info") + "\n";
        break;
    default:
        text = eventText(event) + "\n";
        break;
    }
    return text;
}

std::string JobProgress::runningRecord(std::int32_t mode, int index, const LoaderEvent& event, double x)
{
    const double shown = shownFraction(x);
    rapidjson::Document document;
    const rapidjson::Value* payload = payloadObject(document, event);
    std::string text;
    if (mode == 0)
    {
        bool parsed = true;
        text = fullText(index, event, parsed);
        if (!parsed)
            return {};
        // The payload is not null here: fullText has already refused an ErrorOccurred event
        // without an object.
        if (event.type == LoaderEvent::ErrorOccurred)
            text = memberText(*payload, "error") + "\n";
        // The error argument stays empty even for a loader's error, since a filled one marks the
        // final record of a failure.
        return actionFeedback(text, shown, "", false);
    }
    std::string message;
    switch (event.type)
    {
    case LoaderEvent::ErrorOccurred:
        if (payload == nullptr)
            return {};
        // Guarded like an info text, so that a warning reading "Done" or "Error: ..." is not taken
        // for the end of the job.
        text = guardInfoText(memberText(*payload, "error"));
        break;
    case LoaderEvent::NegativeAcknowledge:
        // Falls back to the stage name when the payload gives no "error" string.
        text = stringMember(payload, "error", message) ? guardInfoText(message) : progressStageName(mStage);
        break;
    case LoaderEvent::Info:
        if (stringMember(payload, "info", message))
            text = guardInfoText(message);
        break;
    case LoaderEvent::NoEvent:
        break;
    default:
        text = progressStageName(mStage);
        break;
    }
    return actionFeedback(text, shown, "", false);
}

std::string JobProgress::finalRecord(std::int32_t mode, int index, std::int32_t state, const LoaderEvent& event, double x)
{
    rapidjson::Document document;
    const rapidjson::Value* payload = payloadObject(document, event);
    const bool link = linkFlag(payload);
    bool parsed = true;
    if (state == Completed)
    {
        // Completion sets the stage whatever came before, even when the events that lead there
        // were never reported.
        mStage = StageDone;
        std::string text;
        if (mode == 0)
            text = fullText(index, event, parsed);
        else if (event.type == LoaderEvent::Info)
        {
            std::string info;
            if (stringMember(payload, "info", info))
                text = guardInfoText(info);
        }
        else if (event.type != LoaderEvent::NoEvent && event.type != LoaderEvent::ErrorOccurred)
            text = progressStageName(mStage);
        return actionFeedback(text, 1.0, "", link);
    }

    mStage = StageError;
    std::string reason;
    bool ownReason = true;
    // The reason is sought in this order: the fixed text for a cancellation, the report's own
    // "error", its "info", the last reason a loader gave, then kNoReason.
    if (state == Canceled)
        reason = "Cancelled.";
    else if (!stringMember(payload, "error", reason) && !stringMember(payload, "info", reason))
    {
        ownReason = false;
        reason = mLastReason.empty() ? kNoReason : mLastReason;
    }
    // Some reason always shows, or a host waiting for one would wait for ever.
    if (reason.empty())
        reason = kNoReason;

    std::string text;
    if (mode == 0)
    {
        // A failure that brings its own reason leaves the text empty, as the sentence would mostly
        // repeat it. A cancellation or a borrowed reason says nothing about this event, so its
        // sentence is kept.
        if (!(ownReason && state != Canceled))
            text = fullText(index, event, parsed);
        reason = withLineBreak(reason);
    }
    else if (event.type != LoaderEvent::NoEvent && event.type != LoaderEvent::ErrorOccurred)
        text = progressStageName(mStage);
    return actionFeedback(text, shownFraction(x), reason, link);
}
