// Shading: what a shader reads and writes at one point of the terrain.
//
// A trShadingState is the context of one thread: it holds the point being
// shaded (positions, normals, surface colour) and gives a shader its
// trShadingInterface. Each thread uses a state of its own, so evaluation
// takes no lock and allocates nothing; a shader reads and writes only the
// interface it is given.
#pragma once

struct trVector {
    double x = 0, y = 0, z = 0;
    bool operator==(const trVector&) const = default;
};

struct trFCol {
    float red = 0, green = 0, blue = 0;
    bool operator==(const trFCol&) const = default;

    // This colour moved towards to by weight w (0: this one, 1: to).
    trFCol BlendedTo(const trFCol& to, float w) const {
        return {red + (to.red - red) * w, green + (to.green - green) * w,
                blue + (to.blue - blue) * w};
    }
};

class trShadingInterface {
public:
    // The position after displacement, the undisplaced (geometric) position
    // and the texture-space position that lookups read; likewise the normals.
    trVector& P() { return p; }
    trVector& Pg() { return pg; }
    trVector& Pt() { return pt; }
    trVector& N() { return n; }
    trVector& Ng() { return ng; }
    trVector& Nt() { return nt; }
    // The surface colour and whether colour is wanted at this point.
    trFCol& Cutil() { return cutil; }
    bool& doCo() { return colourWanted; }

    // Mixes the surface's shading with a Lambert shading of colour: the
    // existing shading weighted by keep, the Lambert one by lambert (per
    // channel). The host's preview uses the result; it is kept here.
    void BlendShadingToLambert(const trFCol& keep, const trFCol& lambert, const trFCol& colour) {
        lambertKeep = keep;
        lambertWeight = lambert;
        lambertColour = colour;
    }
    trFCol lambertKeep{1, 1, 1}, lambertWeight{0, 0, 0}, lambertColour{0, 0, 0};

    // Sets all positions to p and all normals to n, colour wanted off.
    void Reset(const trVector& point, const trVector& normal) {
        p = pg = pt = point;
        n = ng = nt = normal;
        cutil = {};
        colourWanted = false;
        lambertKeep = {1, 1, 1};
        lambertWeight = lambertColour = {};
    }

private:
    trVector p, pg, pt;
    trVector n{0, 1, 0}, ng{0, 1, 0}, nt{0, 1, 0};
    trFCol cutil;
    bool colourWanted = false;
};

class trShadingState {
public:
    trShadingInterface& ShadingInterface() { return interface; }

private:
    trShadingInterface interface;
};

namespace trRenderContext {
enum Context {
    Final = 0,   // a render of the final picture
    Preview = 1, // a quick preview render
    Inspect = 2, // results are looked at without rendering: no shader starts long work
};
}

class trRenderingInterface {
public:
    explicit trRenderingInterface(int context = trRenderContext::Final) : context(context) {}
    int RenderContext() const { return context; }

private:
    int context;
};
