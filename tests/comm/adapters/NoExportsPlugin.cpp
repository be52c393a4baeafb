// A shared object that loads but offers none of an adapter plug-in's entry points.
namespace {
int unused = 0;
}
int* noExportsPluginAnchor()
{
    return &unused;
}
