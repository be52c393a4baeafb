/*
 * Makes a target-access instance from its JSON description. The text is parsed and the module name
 * checked before a process-wide cache supplies the module's create function, opening the library
 * on first use. The new instance is then initialised with the parameters as JSON text, and only a
 * fully initialised one reaches the caller.
 */
#include "loaders/loader/TargetAccessLoading.h"

#include "image/JsonParse.h"
#include "image/Logging.h"
#include "loaders/loader/TargetAccessDllWrapper.h"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Opened libraries by module name; `mutex` must be held for every use of `modules`.
struct ModuleCache
{
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<TargetAccessDllWrapper>> modules;
};

ModuleCache& moduleCache()
{
    // Never destroyed: the libraries stay loaded for the life of the process.
    static ModuleCache* cache = new ModuleCache();
    return *cache;
}

// The name is pasted into a file name: anything that could leave the plug-in directories or name
// another file is refused.
bool isValidModuleName(const std::string& name)
{
    if (name.empty())
        return false;
    // Plain ASCII ranges, independent of the locale: "F28_x" passes, while "../x" fails at its
    // first character.
    for (const char c : name)
    {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_')
            return false;
    }
    return true;
}

void printLine(const char* text)
{
    std::cout << text << std::endl;
}

// The lock is held while the library is opened, so two threads asking for the same new module open
// it once. A failed load leaves no entry, and the next call tries again.
TargetAccessCreateFunction moduleCreateFunction(const std::string& module)
{
    auto& cache = moduleCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.modules.find(module);
    if (found != cache.modules.end())
        return found->second->create();

    Logging() << "Loading DLL: " << module;
    auto wrapper = std::make_unique<TargetAccessDllWrapper>();
    if (!wrapper->load("libKx" + module + ".so"))
        return nullptr;
    // Read before the wrapper is moved into the cache, after which `wrapper` is null.
    const auto create = wrapper->create();
    cache.modules.emplace(module, std::move(wrapper));
    return create;
}

void destroyTargetAccess(TargetAccess* access)
{
    access->destroy();
}

} // namespace

bool loadTargetAccess(const std::string& json, boost::shared_ptr<TargetAccess>& access)
{
    rapidjson::Document document;
    if (!parseJson(document, json) || !document.IsObject())
    {
        printLine("JSON parse error.");
        return false;
    }
    const auto module = document.FindMember("module");
    const auto params = document.FindMember("params");
    if (module == document.MemberEnd() || params == document.MemberEnd())
    {
        printLine("No module and/or params object.");
        return false;
    }
    if (!module->value.IsString())
    {
        printLine("Invalid module ID.");
        return false;
    }
    // Taken with its length, so a null character inside the name is kept and then refused by the
    // check instead of cutting the name short.
    const std::string moduleName(module->value.GetString(), module->value.GetStringLength());
    if (!isValidModuleName(moduleName))
    {
        printLine("Invalid module ID.");
        return false;
    }

    const std::string paramsText = toCompactJson(params->value);

    const auto create = moduleCreateFunction(moduleName);
    if (!create)
        return false;
    TargetAccess* instance = create();
    if (!instance)
        return false;
    // An instance that refuses its parameters goes back through its own destroy, as no shared
    // pointer owns it yet.
    if (!instance->init(paramsText.c_str()))
    {
        instance->destroy();
        return false;
    }
    // The deleter calls the plug-in's destroy in place of delete, so the library that made the
    // instance also releases it.
    access = boost::shared_ptr<TargetAccess>(instance, &destroyTargetAccess);
    return true;
}
