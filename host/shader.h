// Shaders: nodes that displace and colour the terrain.
//
// The host evaluates a shader through DisplaceTS, ShadeTS and FColValueTS on
// a shading interface; they call the shader's own operations. A shader takes
// its input terrain from InputShader and may run from many render threads at
// once, each with its own shading state: it reads its members and writes the
// interface only. Before a network is rendered or its results are used the
// host calls prepareRender on every node, inputs first.
#pragma once

#include "host/base.h"
#include "host/shading.h"

// The enable switch that every shader has from the host, declared before the
// node's own parameters.
inline constexpr const char* trShaderEnableName = "enable";

class trShader : public trBase {
public:
    // Declares "enable" (bool, on), the node's enable switch.
    trShader();

    // --- Virtual operations, after those of trBase, in the host's order.
    // Default: the input displaces the point, or nothing happens. Returns 1.
    virtual int displaceShadingPoint(trShadingInterface& si);
    // Default: the input colours the point. Returns 0 without an input.
    virtual int colourShadingPoint(trShadingInterface& si);
    // A new node of the same class, or null when the class cannot copy itself.
    virtual trBase* Spawn() { return nullptr; }
    virtual bool displacesQuery() { return false; }
    virtual bool coloursQuery() { return false; }
    // Default: the luminance of FColValue.
    virtual double FloatValue(trShadingInterface& si);
    // Default: black.
    virtual trFCol FColValue(trShadingInterface&) { return {}; }
    virtual trVector VectorValue(trShadingInterface&) { return {}; }
    virtual bool IsAtmosShader() { return false; }
    virtual bool IsFunction() { return false; }
    // Returns 1 when the node is ready; 0 when it failed (it says why in the log).
    virtual int prepareRender(trRenderingInterface&) { return 1; }
    virtual void FinishRender() {}

    // --- Host operations.
    int DisplaceTS(trShadingInterface& si) { return displaceShadingPoint(si); }
    int ShadeTS(trShadingInterface& si) { return colourShadingPoint(si); }
    trFCol FColValueTS(trShadingInterface& si) { return FColValue(si); }
    double FloatValueTS(trShadingInterface& si) { return FloatValue(si); }

    trShader* InputShader() const;
    // Makes input the node's input; false (and nothing changes) when input
    // depends on this node. Null clears the input.
    bool SetInputShader(trShader* input) { return setInputNode(input); }
    bool IsEnabled() const { return enabled; }

private:
    bool enabled = true;
};

class trSurfaceShader : public trShader {
public:
    ~trSurfaceShader() override; // defined in the host library, with the type information
};
