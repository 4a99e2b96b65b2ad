/*
 * Default shader behaviour: displacement and colouring are handed to the input node, so a chain
 * without overrides recurses towards its first shader.
 */
#include "host/shader.h"

trShader::trShader() {
    Param(trShaderEnableName, enabled, true);
}

trShader* trShader::InputShader() const {
    return static_cast<trShader*>(inputNode);
}

int trShader::displaceShadingPoint(trShadingInterface& si) {
    if (trShader* input = InputShader())
        input->DisplaceTS(si);
    return 1;
}

int trShader::colourShadingPoint(trShadingInterface& si) {
    trShader* input = InputShader();
    if (!input)
        return 0;
    input->ShadeTS(si);
    return 1;
}

double trShader::FloatValue(trShadingInterface& si) {
    // Calls the virtual FColValue, so overriding that alone also changes the scalar value.
    trFCol c = FColValue(si);
    return double(c.green * 0.7152f + c.red * 0.2125f + c.blue * 0.0724f);
}

trSurfaceShader::~trSurfaceShader() = default;
