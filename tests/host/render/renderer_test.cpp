#include "host/app/render/renderer.h"

#include "host/app/input_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

using namespace vantrel::host;

namespace {

// Terrain for the tests: a flat plane at a height, or a round hill centred
// on the area (symmetric about both axes through the centre).
class TestTerrain : public trShader {
public:
    double base = 0;
    double hill = 0;             // height of the hill's top above the base
    double hillX = 0, hillZ = 0; // where its top stands
    int displaceShadingPoint(trShadingInterface& si) override {
        const double x = si.Pt().x - hillX, z = si.Pt().z - hillZ;
        const double r2 = (x * x + z * z) / (2000.0 * 2000.0);
        const double h = base + hill * std::exp(-r2);
        si.P().y += h;
        return 1;
    }
    // With painted, the area red and the rest black.
    std::optional<RenderArea> painted;
    bool coloursQuery() override { return painted.has_value(); }
    int colourShadingPoint(trShadingInterface& si) override {
        if (painted) {
            const bool inside = std::abs(si.Pt().x - painted->x) <= painted->size / 2 &&
                                std::abs(si.Pt().z - painted->z) <= painted->size / 2;
            si.Cutil() = inside ? trFCol{1, 0, 0} : trFCol{0, 0, 0};
        }
        return 1;
    }
};

// Lighting whose answer is known: the sun alone, white, a point, no sky,
// no haze.
Lighting sunOnly(double elevation, double azimuth = 0) {
    Lighting l;
    l.sunRadius = 0;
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

uint8_t srgb(double light, const Lighting& lighting) {
    return uint8_t(std::lround(displayValue(light, lighting) * 255));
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
        s.material = Material::plain;
        s.lighting = sunOnly(c.elevation, c.azimuth);
        const RenderedImage image = render(plane, s);
        ASSERT_EQ(image.rgb.size(), size_t(48 * 40 * 3));
        const double lambert = std::sin(c.elevation * std::numbers::pi / 180);
        const uint8_t expected[3] = {srgb(s.lighting.albedo.r * lambert, s.lighting),
                                     srgb(s.lighting.albedo.g * lambert, s.lighting),
                                     srgb(s.lighting.albedo.b * lambert, s.lighting)};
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
        s.samples = 1;
        s.lighting.sunRadius = 0;
        s.lighting.sky = {0, 0, 0}; // its shadowing is sampled, at random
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
        EXPECT_LE(largest, 3); // rounding of mirrored positions, steepened by the tone curve
        // And the hill shows: the image is not one colour.
        const auto [lo, hi] = std::minmax_element(image.rgb.begin(), image.rgb.end());
        EXPECT_GT(*hi - *lo, 20);
    }
}

// The world's axes are X east, Y up, Z north, and a picture shows them as a
// person standing at the camera sees them: a hill in one quarter of the
// area appears on its own side of the image, and its sunny flank faces the
// sun. A mirrored camera puts it on the other side.
TEST(Renderer, HillsShowOnTheirOwnSide) {
    struct Case {
        const char* what;
        double hillX, hillZ; // the hill's quarter
        RenderView view;
        Vec3 camera;
        bool right;
        int upper; // 1: in the upper half, -1: in the lower half, 0: either
    };
    const Case cases[] = {
        {"north-east, from the south",
         2500,
         2500,
         RenderView::perspective,
         {0, 7000, -14000},
         true,
         1},
        {"north-west, from the south",
         -2500,
         2500,
         RenderView::perspective,
         {0, 7000, -14000},
         false,
         1},
        {"north-west, from the south-west",
         -2500,
         2500,
         RenderView::perspective,
         {-10000, 8000, -10000},
         false,
         0},
        {"south-east, from the south-west",
         2500,
         -2500,
         RenderView::perspective,
         {-10000, 8000, -10000},
         true,
         0},
        {"north-east, from the top", 2500, 2500, RenderView::top, {}, true, 1},
        {"south-west, from the top", -2500, -2500, RenderView::top, {}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestTerrain hill;
        hill.hill = 1500;
        hill.hillX = c.hillX;
        hill.hillZ = c.hillZ;
        TestTerrain plane;
        RenderSettings s = small(c.view, 96, 72);
        s.detail = 129;
        s.lighting = sunOnly(50, 90); // the sun in the east
        if (c.view == RenderView::perspective) {
            s.camera = c.camera;
            s.target = Vec3{0, 0, 0};
        }
        const RenderedImage withHill = render(hill, s);
        const RenderedImage flat = render(plane, s);
        // The hill's pixels: those that differ from the flat plane's image.
        double sumX = 0, sumY = 0, count = 0;
        for (int32_t y = 0; y < withHill.height; ++y)
            for (int32_t x = 0; x < withHill.width; ++x) {
                const int here = pixel(withHill, x, y)[1], before = pixel(flat, x, y)[1];
                if (std::abs(here - before) < 8)
                    continue;
                sumX += x;
                sumY += y;
                count += 1;
            }
        ASSERT_GT(count, 20);
        const double cx = sumX / count, cy = sumY / count;
        EXPECT_EQ(cx > withHill.width / 2.0, c.right) << "hill at column " << cx;
        if (c.upper != 0) {
            EXPECT_EQ(cy<withHill.height / 2.0, c.upper> 0) << "hill at row " << cy;
        }
        // The sunny flank is the eastern one: on the right, seen from the
        // south or the top, the hill's pixels right of its middle are brighter.
        if (c.camera.x == 0) {
            double left = 0, right = 0, nLeft = 0, nRight = 0;
            for (int32_t y = 0; y < withHill.height; ++y)
                for (int32_t x = 0; x < withHill.width; ++x) {
                    if (std::abs(pixel(withHill, x, y)[1] - pixel(flat, x, y)[1]) < 8)
                        continue;
                    (x < cx ? left : right) += pixel(withHill, x, y)[1];
                    (x < cx ? nLeft : nRight) += 1;
                }
            EXPECT_GT(right / nRight, left / nLeft);
        }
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

    // Recorded on other threads: the same image, the mesh, and every ray
    // traced, in packets of up to sixteen of one kind.
    TraceRecord record;
    s.threads = 2;
    s.record = &record;
    const RenderedImage recorded = render(hill, s);
    EXPECT_EQ(first.rgb, recorded.rgb);
    EXPECT_EQ(record.detail, s.detail);
    EXPECT_EQ(record.vertices.size(), size_t(3 * s.detail * s.detail));
    ASSERT_EQ(record.rows.size(), size_t(s.height));
    int64_t rays = 0;
    for (const auto& row : record.rows) {
        rays += int64_t(row.size());
        size_t pack = 0;
        for (size_t k = 0; k < row.size(); ++k) {
            pack = row[k].startsPack ? 1 : pack + 1;
            EXPECT_LE(pack, 16u);
            if (!row[k].startsPack) {
                EXPECT_EQ(row[k].kind, row[k - 1].kind);
            }
        }
        ASSERT_FALSE(row.empty());
        EXPECT_TRUE(row.front().startsPack);
        EXPECT_EQ(row.front().kind, TraceRecord::Kind::view);
    }
    EXPECT_EQ(rays, first.rays);
}

// The default view looks at the area from the south-west, 35 degrees above
// it, and the area fills most of the image: its corners lie inside the
// image, and its picture spans nearly all of the width or the height.
TEST(Renderer, DefaultCameraFramesTheAreaFromTheSouthWest) {
    TestTerrain hill;
    hill.hill = 1000;
    hill.hillX = 3000;
    hill.hillZ = -2000;
    const RenderArea area{3000, -2000, 8000};
    for (auto [width, height] : {std::pair{48, 40}, std::pair{96, 36}, std::pair{30, 60}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        RenderSettings s = small(RenderView::perspective, width, height);
        const RenderedImage image = render(hill, s, area);
        const double dx = image.target.x - image.camera.x, dz = image.target.z - image.camera.z;
        EXPECT_GT(dx, 0);
        EXPECT_NEAR(dx, dz, 1e-6 * std::abs(dx));
        const double elevation = std::atan2(image.camera.y - image.target.y, std::hypot(dx, dz)) *
                                 180 / std::numbers::pi;
        EXPECT_NEAR(elevation, 35, 0.01);
        EXPECT_TRUE(image.terrainInView);
        EXPECT_FALSE(image.cameraInsideTerrain);
        // The area's pixels (painted red) lie inside the image and span
        // most of its width or height.
        hill.painted = area;
        s.lighting = sunOnly(60, 200);
        const RenderedImage painted = render(hill, s, area);
        int32_t left = width, right = -1, top = height, bottom = -1;
        for (int32_t y = 0; y < painted.height; ++y)
            for (int32_t x = 0; x < painted.width; ++x)
                if (const uint8_t* p = pixel(painted, x, y); p[0] > p[1] + 40) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        EXPECT_GT(left, 0);
        EXPECT_LT(right, width - 1);
        EXPECT_GT(top, 0);
        EXPECT_LT(bottom, height - 1);
        EXPECT_TRUE(right - left + 1 >= 0.85 * width || bottom - top + 1 >= 0.85 * height)
            << "columns " << left << " to " << right << ", rows " << top << " to " << bottom;
    }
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

namespace {

// The mean of the green channel, and the sum of squared steps between
// neighbouring pixels (large for hard, jagged edges).
struct ImageMeasures {
    double mean = 0, roughness = 0;
};
ImageMeasures measure(const RenderedImage& image) {
    ImageMeasures m;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            const int g = pixel(image, x, y)[1];
            m.mean += g;
            if (x + 1 < image.width) {
                const int step = g - pixel(image, x + 1, y)[1];
                m.roughness += step * step;
            }
            if (y + 1 < image.height) {
                const int step = g - pixel(image, x, y + 1)[1];
                m.roughness += step * step;
            }
        }
    m.mean /= double(image.width) * image.height;
    return m;
}

} // namespace

// The terrain material tells the ground apart: rock on a steep flank,
// green soil on the flat floor below it, snow on the flat top; and a sea
// level draws blue water over the low ground and leaves the land above it.
TEST(Renderer, TerrainMaterialTellsGroundApart) {
    TestTerrain hill;
    hill.hill = 3000;
    RenderSettings s = small(RenderView::top, 80, 80);
    s.detail = 161;
    s.lighting.sunElevation = 90;
    s.lighting.haze = 0;
    const RenderedImage land = render(hill, s);
    // The top view shows 11600 units across 80 pixels; the hill's steepest
    // ring lies 1400 from its top, 10 pixels out.
    const uint8_t* floor = pixel(land, 4, 40);
    const uint8_t* flank = pixel(land, 50, 40);
    const uint8_t* top = pixel(land, 40, 40);
    EXPECT_GT(floor[1], floor[0] + 10) << "the floor is green";
    EXPECT_GE(flank[0], flank[1]) << "the flank is rock, not green";
    EXPECT_GT(top[2], flank[2] + 40) << "the top is snow";
    EXPECT_GT(std::min({top[0], top[1], top[2]}), 170);

    // (The sun off the zenith: straight down it would glint off the water.)
    s.lighting.sunElevation = 60;
    const RenderedImage dry = render(hill, s);
    s.seaLevel = 400;
    const RenderedImage sea = render(hill, s);
    const uint8_t* water = pixel(sea, 4, 40);
    EXPECT_GT(water[2], water[0] + 20) << "the sea is blue";
    for (auto [x, y] : {std::pair{40, 40}, std::pair{50, 40}})
        EXPECT_EQ(std::vector<uint8_t>(pixel(sea, x, y), pixel(sea, x, y) + 3),
                  std::vector<uint8_t>(pixel(dry, x, y), pixel(dry, x, y) + 3))
            << "the land above the sea is as it was, at " << x << ", " << y;
}

// More samples per pixel smooth the edges and keep the image's brightness.
TEST(Renderer, SamplesSmoothEdgesAndKeepTheMean) {
    TestTerrain hill;
    hill.hill = 1500;
    hill.painted = RenderArea{0, 0, 6000};
    RenderSettings s = small(RenderView::perspective, 96, 54);
    s.camera = Vec3{-9000, 7000, -11000};
    s.target = Vec3{0, 0, 0};
    s.samples = 1;
    const ImageMeasures one = measure(render(hill, s));
    s.samples = 4;
    const ImageMeasures four = measure(render(hill, s));
    EXPECT_NEAR(four.mean, one.mean, 0.02 * one.mean);
    EXPECT_LT(four.roughness, 0.85 * one.roughness);
}

namespace {

// A stand-in for the Vantrel node in river mode: flat ground with a river
// along the Z axis (|x| < 1500) whose water stands 3 deep, shown through
// its map channels as the node shows them: "red" 0 deposition, "green" 1
// flow, "blue" 4 water depth, when "enable_maps" is on.
class RiverNode : public trShader {
public:
    bool enable_maps = false, render_water_surface = true;
    int32_t red = 2, green = 2, blue = 2;
    RiverNode() {
        Param("enable_maps", enable_maps, false);
        Param("red", red, 2);
        Param("green", green, 2);
        Param("blue", blue, 2);
        Param("render_water_surface", render_water_surface, true);
    }
    bool coloursQuery() override { return enable_maps; }
    int colourShadingPoint(trShadingInterface& si) override {
        if (!enable_maps)
            return 1;
        const bool river = std::abs(si.Pt().x) < 1500;
        auto channel = [river](int32_t map) {
            return map == 4 ? (river ? 3.0f : 0.0f) : map == 1 ? (river ? 1.0f : 0.0f) : 0.0f;
        };
        si.Cutil() = {channel(red), channel(green), channel(blue)};
        return 1;
    }
};

} // namespace

// The renderer reads the node's water depth and flow through its map
// channels: with "render_water_surface" on the river shows as water, off
// as wet ground; and the node's channels are as they were afterwards.
TEST(Renderer, RiverWaterOfTheNode) {
    for (bool water : {true, false}) {
        SCOPED_TRACE(water ? "water surface on" : "water surface off");
        RiverNode node;
        node.SetParam("render_water_surface", water, trWhoUser);
        RenderSettings s = small(RenderView::top, 64, 64);
        s.lighting.sunElevation = 60;
        const RenderedImage image = render(node, s);
        const uint8_t* river = pixel(image, 32, 32);
        const uint8_t* bank = pixel(image, 4, 32);
        if (water)
            EXPECT_GT(river[2], river[0] + 20) << "the river is blue water";
        else
            EXPECT_LT(river[2], river[0] + 10) << "the river bed is ground";
        EXPECT_LT(river[1], bank[1]) << "wet or under water, darker than the bank";
        EXPECT_FALSE(node.enable_maps);
        EXPECT_EQ(node.red, 2);
        EXPECT_EQ(node.green, 2);
        EXPECT_EQ(node.blue, 2);
    }
}
