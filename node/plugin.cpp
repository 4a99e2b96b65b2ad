// The plug-in library: its one export registers the Vantrel node class.
#include "node/erosion_shader.h"

namespace {

// Identifies the plug-in to the host.
constexpr const char* pluginToken = "VantrelErosion0116TerrainNodeK7Q2X9M4W8Z";

trBase* createNode() {
    return new vantrel::ErosionShader;
}

void destroyNode(trBase* node) {
    delete node;
}

} // namespace

extern "C" TR_PLUGIN_EXPORT int trPluginStartup(trPluginStartupInfo* info) {
    trPluginSdkVersion version;
    trPluginToken token(info, version, pluginToken);
    token.AddClass("shader/displacement", "Vantrel", createNode, destroyNode, trString());
    return 1;
}
