// Build recipes (`RazBuilder::createRecipe`), with the recipe's "razspec" and loader texts. A failed read
// must leave its error text; a read recipe's texts must be JSON again.
#include "core/RazBuilder.h"
#include "image/JsonParse.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    RazBuilder builder;
    RazBuilderRecipe recipe;
    if (!builder.createRecipe(std::string(reinterpret_cast<const char*>(data), size), recipe))
    {
        if (builder.mErrorString.empty())
            abort();
        return 0;
    }
    rapidjson::Document document;
    if (!parseJson(document, recipe.global) || !parseJson(document, recipe.editor))
        abort();
    for (const auto& loader : recipe.loaders)
        if (!parseJson(document, loader))
            abort();
    return 0;
}
