/*
 * Exposes TemplateLoader as a loader plugin by way of the export macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/template_loader/TemplateLoader.h"

TVX_LOADER_PLUGIN(TemplateLoader)
