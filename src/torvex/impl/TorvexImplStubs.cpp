// Operations whose engine parts this library does not carry yet: they refuse with -5 ("Feature not
// implemented.") or do nothing, so a host sees a clear answer instead of a missing symbol.
#include "torvex/impl/TorvexImpl.h"

void TorvexImpl::getFileFilters(std::vector<std::string>& filters)
{
    filters.clear();
    filters.push_back("*.raz");
    if (targetsLoaded)
    {
        filters.push_back("*.hex");
        filters.push_back("*.out");
    }
}

int32_t TorvexImpl::openFile(const std::string&, const std::string&)
{
    return -5;
}

int32_t TorvexImpl::saveAsRaz(const std::string&, const std::string&)
{
    return -5;
}

int32_t TorvexImpl::prepareAction(const std::string& action, std::string&)
{
    actionStatus = 0;
    const auto found = actions.find(action);
    if (found == actions.end() || !found->second->enabled)
        return -6;
    if (found->second->feedback.empty())
        return -7;
    return -5;
}

int32_t TorvexImpl::performAction(Feedback)
{
    return -6;
}

void TorvexImpl::cancelAction() {}

int32_t TorvexImpl::stopAction()
{
    return 0;
}

int32_t TorvexImpl::verifyRazSignature(const std::string&, const std::string& key, std::string& keySource,
    bool& isSigned, std::string& message)
{
    isSigned = false;
    keySource = key.empty() ? "none" : "provided";
    message = "Feature not implemented.";
    return 0;
}
