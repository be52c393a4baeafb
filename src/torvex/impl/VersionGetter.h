#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class VersionGetter_p;

// Where the update check goes and how long it waits; the defaults are the build's version server.
struct VersionServer
{
    VersionServer();
    std::string host;
    std::string port;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds exchangeTimeout{10000};
};

// The update check: one HTTP/1.0 POST to the version server, directly or through an HTTP proxy, on a
// thread of its own. Nothing it receives is run: it only reads a version text.
class VersionGetter
{
public:
    using Callback = std::function<void(const boost::system::error_code&, const std::string&)>;

    VersionGetter(const std::string& ownVersion, const std::string& identifier, VersionServer server = {});
    VersionGetter(const VersionGetter&) = delete;
    VersionGetter& operator=(const VersionGetter&) = delete;
    // Ends a running check without calling its callback and joins the thread.
    ~VersionGetter();

    // Blocking check: true with a non-empty server version.
    bool getVersionId(std::string& version);
    // Background check; `callback` runs on the checker's thread, and must not start, wait for or destroy
    // a check. False when the check did not start.
    bool startCheck(Callback callback);
    // An explicit proxy for later checks; an empty address falls back to the environment. A non-empty
    // `password` replaces the one in the address.
    bool setProxy(const std::string& address, const std::string& password);
    // Aborts a running check (it ends as a failure); nothing when none runs.
    void cancel();

    const std::string& getLastError() const { return lastError; }

private:
    std::string lastError;
    std::unique_ptr<VersionGetter_p> impl;
};
