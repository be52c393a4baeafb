// The engine's update-check operations, over its VersionGetter.
#include "torvex/impl/TorvexImpl.h"

#include "image/Logging.h"
#include "torvex/impl/FeedbackRecords.h"
#include "torvex/impl/VersionGetter.h"
#include "torvex/impl/VersionText.h"

// Blocks until the check ends and gives out the greater of the two versions, so a caller compares
// the result with its own version to see whether there is an update. On failure the caller's text
// is left as it was.
int32_t TorvexImpl::getLatestVersion(std::string& version)
{
    std::string serverVersion;
    if (!updateChecker->getVersionId(serverVersion))
    {
        const std::string& reason = updateChecker->getLastError();
        return fail(reason.empty() ? "Unable to access update server." : reason);
    }
    // A server text that does not start with a number reads as 0.0.0-0, so it does not rank above
    // an own version of ordinary numbers.
    version = isNewerVersion(kVersionText, serverVersion) ? serverVersion : std::string(kVersionText);
    return 0;
}

void TorvexImpl::startUpdateCheck()
{
    // The callback runs on the checker's thread and uses this object, which must outlive the
    // check.
    const bool started = updateChecker->startCheck(
        [this](const boost::system::error_code& error, const std::string& version) {
            onUpdateCheckComplete(error, version);
        });
    if (!started)
        Logging() << "Automatic check for updates not started. " << updateChecker->getLastError();
}

void TorvexImpl::onUpdateCheckComplete(const boost::system::error_code& error, const std::string& version)
{
    // Failures of a background check are not reported.
    if (error || !isNewerVersion(kVersionText, version))
        return;
    deliverToHost(recordList("latest_version_id", version));
}

int32_t TorvexImpl::setUpdateProxy(const std::string& proxyAddress, const std::string& password)
{
    if (updateChecker->setProxy(proxyAddress, password))
        return 0;
    return fail(updateChecker->getLastError());
}

int32_t TorvexImpl::cancelUpdateCheck()
{
    updateChecker->cancel();
    return 0;
}
