// The node's parameter values as a plain record, and the one derivation of
// the engine's settings from them. The node and the command-line program both
// keep a ParameterValues and call applyParameters after every change, so the
// formulas live here only.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

class Erosion;

struct Vector2 {
    double x = 0;
    double z = 0;
};

// Field names are the parameter names; initial values are the defaults a node
// has when it is constructed.
struct ParameterValues {
    int32_t seed = 0;
    double erosion_duration = 0.15;
    double erosion_scale = 500;
    Vector2 heightmap_position{0, 0};
    double heightmap_size = 10000;
    int32_t heightmap_resolution = 512;
    double fluvial_erosion_strength = 1.0;
    double rock_softness = 0.5;
    double downcutting = 0.5;
    double base_level = 0;
    double retardation_of_downcutting = 0;
    double random_sedimentation = 0;
    double flow_volume = 0;
    bool laminar_flow = false;
    bool enable_thermal_erosion = false;
    int32_t thermal_erosion_model = 0;
    double thermal_erosion_strength = 0.2;
    double thermal_effect_size = 50;
    double smoothness = 0;
    double min_angle_effected = 50;
    double talus_angle = 32;
    double talus_settling = 0;
    double talus_washing_away = 0;
    bool rivers_mode = false;
    double headwaters_density = 1.0;
    double lakes = 0;
    double max_rivers_depth = 10;
    double rivers_width = 0.25;
    double border_blending = 0.10000000149011612;
    bool render_outer_terrain = false;
    double outer_displacement_offset = 0;
    bool render_original_hf_details = false;
    double mask_by_deposition = 0.5;
    double mask_by_flows = 0;
    bool render_water_surface = false;
    double water_level_adjust = 0;
    bool enable_maps = false;
    int32_t red = 0;
    int32_t green = 0;
    int32_t blue = 0;
    bool normalize_wear_map = true;
    bool normalize_deposition_map = true;
    bool mask_by_shader = false;
    std::string mask_shader;
    bool invert_mask = false;
    int32_t masking_mode = 0;
    bool mask_as_thermal_erosion_strength = true;
    std::string datafile;
    bool read_erosion_data_on_project_loading = true;
    bool write_erosion_data_on_eroding_if_file_is_absent = true;
    std::string read_now;
    std::string export_maps = "abc.[map].png";
    bool auto_calculate = true;
    std::string action;
};

// The second set of defaults that a node placed by the user receives.
void applyNewNodeDefaults(ParameterValues& values);

// Refreshes every setting of the erosion state from the whole parameter set.
// Like the node, it also normalises three parameter values in place:
// "retardation_of_downcutting" is clamped to 0 .. 1, "thermal_effect_size" is
// lowered to "erosion_scale", and "masking_mode" 1 or 2 falls back to 0 in
// river mode. threadCount, the layer and the status flags are not touched.
void applyParameters(ParameterValues& values, Erosion& erosion);

// Whether the node's square area gives cells that the erosion can work on: a
// size above 0 whose cells have a size and finite coordinates in single
// precision, around a position that keeps them finite. Else error names the
// parameter and says what is wrong.
bool areaIsErodible(const ParameterValues& values, std::string& error);

// Truncation toward zero into int32, saturating where the value lies outside
// (parameters are unbounded doubles).
int32_t truncToInt32(double v);

} // namespace vantrel
