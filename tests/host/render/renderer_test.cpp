#include "host/app/render/renderer.h"

#include "host/app/input_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

using namespace vantrel::host;

namespace {

// Terrain for the tests: a flat plane at a height, or a round hill centred
// on the area (symmetric about both axes through the centre).
class TestTerrain : public trShader {
public:
    double base = 0;
    double hill = 0; // height of the hill's top above the base
    int displaceShadingPoint(trShadingInterface& si) override {
        const double x = si.Pt().x, z = si.Pt().z;
        const double r2 = (x * x + z * z) / (2000.0 * 2000.0);
        const double h = base + hill * std::exp(-r2);
        si.P().y += h;
        return 1;
    }
};

// Lighting whose answer is known: the sun alone, white, no sky, no haze.
Lighting sunOnly(double elevation, double azimuth = 0) {
    Lighting l;
    l.sunAzimuth = azimuth;
    l.sunElevation = elevation;
    l.sun = {1, 1, 1};
    l.sky = {0, 0, 0};
    l.haze = 0;
    return l;
}

RenderSettings small(RenderView view, int32_t width = 48, int32_t height = 40) {
    RenderSettings s;
    s.view = view;
    s.width = width;
    s.height = height;
    s.detail = 96;
    s.threads = 3;
    return s;
}

RenderedImage render(trShader& terrain, const RenderSettings& settings,
                     const RenderArea& area = {}) {
    RenderedImage image;
    std::string error;
    EXPECT_TRUE(renderTerrain(terrain, area, settings, image, error)) << error;
    return image;
}

uint8_t srgb(double linear) {
    const double s =
        linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return uint8_t(std::lround(std::clamp(s, 0.0, 1.0) * 255));
}

const uint8_t* pixel(const RenderedImage& image, int32_t x, int32_t y) {
    return image.rgb.data() + 3 * (size_t(x) + size_t(y) * size_t(image.width));
}

} // namespace

// A flat plane under the sun alone is a uniform Lambert surface: the
// albedo times the sine of the sun's elevation, whatever its height.
TEST(Renderer, FlatPlaneIsUniformLambert) {
    const struct {
        double elevation, azimuth, height;
    } cases[] = {{90, 0, 0}, {30, 0, 0}, {60, 135, 250}, {10, 300, -80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "elevation " << c.elevation << " azimuth " << c.azimuth
                                        << " height " << c.height);
        TestTerrain plane;
        plane.base = c.height;
        RenderSettings s = small(RenderView::top);
        s.lighting = sunOnly(c.elevation, c.azimuth);
        const RenderedImage image = render(plane, s);
        ASSERT_EQ(image.rgb.size(), size_t(48 * 40 * 3));
        const double lambert = std::sin(c.elevation * std::numbers::pi / 180);
        const uint8_t expected[3] = {srgb(s.lighting.albedo.r * lambert),
                                     srgb(s.lighting.albedo.g * lambert),
                                     srgb(s.lighting.albedo.b * lambert)};
        int wrong = 0;
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x)
                wrong += !std::equal(expected, expected + 3, pixel(image, x, y));
        EXPECT_EQ(wrong, 0) << "first pixel " << int(pixel(image, 0, 0)[0]) << " "
                            << int(pixel(image, 0, 0)[1]) << " " << int(pixel(image, 0, 0)[2])
                            << ", expected " << int(expected[0]) << " " << int(expected[1]) << " "
                            << int(expected[2]);
        EXPECT_TRUE(image.terrainInView);
    }
}

// A round hill renders symmetric wherever the view and the sun are: from the
// top with the sun overhead both ways, with the sun in the north left to
// right; in perspective from the south along the hill's axis, left to right.
TEST(Renderer, SymmetricSceneRendersSymmetric) {
    struct Case {
        const char* what;
        RenderView view;
        double sunElevation, sunAzimuth;
        bool mirrorRows;
    };
    for (const Case& c :
         {Case{"top, sun overhead", RenderView::top, 90, 0, true},
          Case{"top, sun in the north", RenderView::top, 35, 0, false},
          Case{"perspective from the south", RenderView::perspective, 30, 180, false}}) {
        SCOPED_TRACE(c.what);
        TestTerrain hill;
        hill.hill = 1500;
        RenderSettings s = small(c.view, 64, 48);
        s.detail = 129;
        s.lighting.sunElevation = c.sunElevation;
        s.lighting.sunAzimuth = c.sunAzimuth;
        if (c.view == RenderView::perspective) {
            s.camera = Vec3{0, 6000, -14000};
            s.target = Vec3{0, 500, 0};
        }
        const RenderedImage image = render(hill, s);
        int largest = 0;
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int here = pixel(image, x, y)[k];
                    largest =
                        std::max(largest, std::abs(here - pixel(image, image.width - 1 - x, y)[k]));
                    if (c.mirrorRows)
                        largest = std::max(
                            largest, std::abs(here - pixel(image, x, image.height - 1 - y)[k]));
                }
        EXPECT_LE(largest, 1); // rounding of mirrored positions only
        // And the hill shows: the image is not one colour.
        const auto [lo, hi] = std::minmax_element(image.rgb.begin(), image.rgb.end());
        EXPECT_GT(*hi - *lo, 20);
    }
}

TEST(Renderer, SameThreadCountSameImage) {
    TestTerrain hill;
    hill.hill = 900;
    RenderSettings s = small(RenderView::perspective, 80, 45);
    s.threads = 4;
    const RenderedImage first = render(hill, s);
    const RenderedImage second = render(hill, s);
    EXPECT_EQ(first.rgb, second.rgb);
}

// The default view looks at the area from the south-west and above it.
TEST(Renderer, DefaultCameraFramesTheAreaFromTheSouthWest) {
    TestTerrain hill;
    hill.hill = 1000;
    const RenderArea area{3000, -2000, 8000};
    const RenderedImage image = render(hill, small(RenderView::perspective), area);
    EXPECT_LT(image.camera.x, area.x);
    EXPECT_LT(image.camera.z, area.z);
    EXPECT_NEAR(image.camera.x - area.x, image.camera.z - area.z, 1e-6);
    const double dx = image.target.x - image.camera.x, dz = image.target.z - image.camera.z;
    const double elevation =
        std::atan2(image.camera.y - image.target.y, std::hypot(dx, dz)) * 180 / std::numbers::pi;
    EXPECT_NEAR(elevation, 35, 0.01);
    EXPECT_EQ(image.target.x, area.x);
    EXPECT_EQ(image.target.z, area.z);
    EXPECT_TRUE(image.terrainInView);
    EXPECT_FALSE(image.cameraInsideTerrain);
}

TEST(Renderer, ViewsThatMissTheTerrainAreReported) {
    struct Case {
        const char* what;
        Vec3 camera, target;
        bool inside, inView;
    };
    for (const Case& c :
         {Case{"under the hill", {0, 100, 0}, {0, 100, 5000}, true, true},
          Case{"looking at the sky", {0, 3000, -9000}, {0, 9000, -9000}, false, false},
          Case{"looking away", {0, 3000, -9000}, {0, 3000, -20000}, false, false},
          Case{"a sound view", {0, 3000, -9000}, {0, 0, 0}, false, true}}) {
        SCOPED_TRACE(c.what);
        TestTerrain hill;
        hill.hill = 1000;
        RenderSettings s = small(RenderView::perspective);
        s.camera = c.camera;
        s.target = c.target;
        const RenderedImage image = render(hill, s);
        EXPECT_EQ(image.cameraInsideTerrain, c.inside);
        EXPECT_EQ(image.terrainInView, c.inView);
    }
}

TEST(Renderer, RefusesWhatItCannotRender) {
    struct Case {
        const char* what;
        int32_t width, height, detail;
        bool sameCameraAndTarget;
        const char* error;
    };
    for (const Case& c : {Case{"no pixels", 0, 10, 16, false, "image size"},
                          Case{"too wide", 16385, 10, 16, false, "image size"},
                          Case{"too fine", 10, 10, 8193, false, "detail"},
                          Case{"one vertex", 10, 10, 1, false, "detail"},
                          Case{"camera on its target", 10, 10, 16, true, "target"}}) {
        SCOPED_TRACE(c.what);
        TestTerrain plane;
        RenderSettings s;
        s.width = c.width;
        s.height = c.height;
        s.detail = c.detail;
        if (c.sameCameraAndTarget)
            s.camera = s.target = Vec3{1, 2, 3};
        RenderedImage image;
        std::string error;
        EXPECT_FALSE(renderTerrain(plane, {}, s, image, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(Renderer, CancelStopsTheRender) {
    TestTerrain plane;
    const std::atomic<bool> cancel{true};
    RenderedImage image;
    std::string error;
    EXPECT_FALSE(renderTerrain(plane, {}, small(RenderView::top), image, error, &cancel));
    EXPECT_EQ(error, "interrupted");
    EXPECT_TRUE(image.rgb.empty());
}

TEST(Renderer, ProgressOfEachPhaseEndsAtFull) {
    TestTerrain plane;
    std::vector<std::pair<std::string, int>> reports;
    RenderedImage image;
    std::string error;
    ASSERT_TRUE(renderTerrain(
        plane, {}, small(RenderView::top), image, error, nullptr,
        [&reports](const char* phase, int permille) { reports.emplace_back(phase, permille); }));
    for (const char* phase : {"shading", "building", "tracing"}) {
        SCOPED_TRACE(phase);
        int lastSeen = -1;
        for (const auto& [p, permille] : reports)
            if (p == phase) {
                EXPECT_GE(permille, lastSeen);
                lastSeen = permille;
            }
        EXPECT_EQ(lastSeen, 1000);
    }
}

// The area comes from the last node that has one, up the chain of inputs.
TEST(RenderArea, FromTheNearestNodeWithAnArea) {
    ConstantDisplacement lift;
    EXPECT_EQ(findRenderArea(lift).size, 10000); // none: the default area
    HeightfieldImage image;
    image.position = {1200, -300};
    image.size = 19200;
    lift.SetInputShader(&image);
    const RenderArea area = findRenderArea(lift);
    EXPECT_EQ(area.x, 1200);
    EXPECT_EQ(area.z, -300);
    EXPECT_EQ(area.size, 19200);
    lift.SetInputShader(nullptr);
}
