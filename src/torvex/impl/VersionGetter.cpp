// The update checker's public face: it keeps the last failure text for the engine.
#include "torvex/impl/VersionGetter.h"

#include "torvex/impl/VersionGetter_p.h"

#ifndef TVX_UPDATE_SERVER_HOST
#define TVX_UPDATE_SERVER_HOST "update.example.invalid"
#endif
#ifndef TVX_UPDATE_SERVER_PORT
#define TVX_UPDATE_SERVER_PORT "80"
#endif

VersionServer::VersionServer() : host(TVX_UPDATE_SERVER_HOST), port(TVX_UPDATE_SERVER_PORT) {}

VersionGetter::VersionGetter(const std::string& ownVersion, const std::string& identifier, VersionServer server)
    : impl(std::make_unique<VersionGetter_p>(identifier, ownVersion, std::move(server)))
{
}

VersionGetter::~VersionGetter()
{
    // The thread is joined here, before the members go, and the callback of a check cut short is
    // dropped uncalled.
    impl->stop();
}

bool VersionGetter::getVersionId(std::string& version)
{
    return impl->getVersionId(version, lastError);
}

bool VersionGetter::startCheck(Callback callback)
{
    std::string error;
    // The wrapper drops the check's failure text: the callback gets the code and the version, and
    // an empty version without an error code also means failure.
    const bool started = impl->startCheck(
        [callback = std::move(callback)](const boost::system::error_code& code, const std::string& version,
            const std::string&) {
            if (callback)
                callback(code, version);
        },
        error);
    // Written on the caller's thread when a start is refused; the checker's thread does not touch
    // this text.
    if (!started)
        lastError = std::move(error);
    return started;
}

bool VersionGetter::setProxy(const std::string& address, const std::string& password)
{
    return impl->setProxy(address, password, lastError);
}

void VersionGetter::cancel()
{
    impl->cancel();
}
