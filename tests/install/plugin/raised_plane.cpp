// "Raised plane": a constant displacement shader, the smallest plug-in that
// the host loads. It moves every point along its normal by "height".
#include "host/sdk.h"

namespace {

class RaisedPlane : public trSurfaceShader {
public:
    RaisedPlane() { Param("height", height, 12.5); }

    int displaceShadingPoint(trShadingInterface& si) override {
        trShader::displaceShadingPoint(si);
        trVector& p = si.P();
        const trVector& n = si.N();
        p = {p.x + n.x * height, p.y + n.y * height, p.z + n.z * height};
        return 1;
    }
    bool displacesQuery() override { return true; }

    double height = 0;
};

trBase* create() {
    return new RaisedPlane;
}

void destroy(trBase* node) {
    delete node;
}

} // namespace

extern "C" TR_PLUGIN_EXPORT int trPluginStartup(trPluginStartupInfo* info) {
    trPluginSdkVersion version;
    trPluginToken token(info, version, "RaisedPlane0123456789abcdefghijklmnopqrs");
    token.AddClass("shader/displacement", "Raised plane", create, destroy, trString());
    return 1;
}
