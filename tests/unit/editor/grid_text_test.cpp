// Guards the stage grid's cell texts against reading as other values: at every cell width the grid
// has (1 to 64 stages) a value is shown whole, without its unit, rounded to fewer digits or by a short
// name, but never cut off ("100..." of Release 1000 ms reads as 100); what is shown fits its cell;
// and the cell's tooltip holds the whole value.
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "../../../editor/panels/grid_text.h"
#include "../../../editor/panels/panel_draw.h"
#include "panels_test_support.h"

namespace {

constexpr float CELL_FONT = 10.5f;
const std::string ellipsis = "\xE2\x80\xA6";

// The room a cell gives its text with n stages in the grid.
float text_room(int32_t n) {
    const float pitch = 526.0f / n < 170.0f ? 526.0f / n : 170.0f;
    return pitch - 6.0f - 4.0f;
}

std::string cell_text(panel_fixture& f, int32_t param, double value, float room, float* width = nullptr) {
    char out[32];
    const float w = grid_cell_text(f.vg, param, value, CELL_FONT, room, out, sizeof out);
    if (width) *width = w;
    return out;
}

// A shown number is true when it is the value rounded to the digits it shows ("1.5s" to 0.1 s).
testing::AssertionResult reads_as(const std::string& text, int32_t param, double value) {
    const param_spec& p = param_table[param];
    std::string digits = text;
    double scale = 1.0;
    const std::string unit = std::string(" ") + p.unit;
    if (digits.size() > unit.size() && digits.compare(digits.size() - unit.size(), unit.size(), unit) == 0)
        digits.resize(digits.size() - unit.size());
    else if (std::string(p.unit) == "ms" && !digits.empty() && digits.back() == 's') {
        digits.pop_back();
        scale = 1000.0;
    }
    char* end = nullptr;
    const double shown = std::strtod(digits.c_str(), &end);
    if (digits.empty() || *end != '\0') return testing::AssertionFailure() << "\"" << text << "\" is no number";
    const size_t dot = digits.find('.');
    const int32_t decimals = dot == std::string::npos ? 0 : static_cast<int32_t>(digits.size() - dot - 1);
    const double half_step = 0.5 * std::pow(10.0, -decimals) * scale;
    if (std::fabs(shown * scale - value) > half_step + 1e-9)
        return testing::AssertionFailure() << "\"" << text << "\" does not read as " << value;
    if (shown == 0.0 && std::fabs(value) >= std::pow(10.0, -p.decimals) / 2)
        return testing::AssertionFailure() << "\"" << text << "\" reads as 0, the value is " << value;
    return testing::AssertionSuccess();
}

TEST(GridText, EveryWidthShowsTheValueOrNothingThatReadsAsAnother) {
    panel_fixture f(1);
    const struct number_case {
        int32_t param;
        double value;
    } numbers[] = {
        {PARAM_RELEASE, 5},      {PARAM_RELEASE, 100},     {PARAM_RELEASE, 999},  {PARAM_RELEASE, 1000},
        {PARAM_RELEASE, 1234},   {PARAM_RELEASE, 1500},    {PARAM_RELEASE, 2000}, {PARAM_GAIN, 0},
        {PARAM_GAIN, 12.5},      {PARAM_GAIN, 30},         {PARAM_CEILING, -0.3}, {PARAM_CEILING, -12},
        {PARAM_CEILING, -6.4},   {PARAM_CEILING, 0},       {PARAM_LOOKAHEAD, 0.1}, {PARAM_LOOKAHEAD, 1.5},
        {PARAM_LOOKAHEAD, 10},   {PARAM_MIX, 0},           {PARAM_MIX, 50},       {PARAM_STEREO_LINK, 100},
    };
    // Every text a named value takes at some width, by parameter and value.
    std::map<int32_t, std::map<int32_t, std::set<std::string>>> names;
    for (int32_t n = 1; n <= 64; ++n) {
        const float room = text_room(n);
        SCOPED_TRACE(std::to_string(n) + " stages, room " + std::to_string(room));
        for (const number_case& c : numbers) {
            float w = 0.0f;
            const std::string t = cell_text(f, c.param, c.value, room, &w);
            EXPECT_FLOAT_EQ(w, t.empty() ? 0.0f : panel_text_width(f.vg, CELL_FONT, 0, t.c_str()));
            if (t.empty()) continue;
            EXPECT_LE(w, room) << t;
            if (t == ellipsis) continue;
            EXPECT_TRUE(reads_as(t, c.param, c.value)) << param_table[c.param].name;
        }
        for (const int32_t param : {PARAM_STYLE, PARAM_DITHER, PARAM_NOISE_SHAPING, PARAM_TRUE_PEAK, PARAM_GROUP})
            for (int32_t v = 0; v <= static_cast<int32_t>(param_table[param].max); ++v) {
                float w = 0.0f;
                const std::string t = cell_text(f, param, v, room, &w);
                if (t.empty()) continue;
                EXPECT_LE(w, room) << t;
                if (t != ellipsis) names[param][v].insert(t);
            }
    }
    // A name's short forms are its own: no text stands for two settings of one parameter.
    for (const auto& [param, by_value] : names)
        for (const auto& [v, texts] : by_value)
            for (const auto& [other, other_texts] : by_value) {
                if (other == v) continue;
                for (const std::string& t : texts)
                    EXPECT_EQ(other_texts.count(t), 0u)
                        << "\"" << t << "\" stands for " << param_table[param].name << " " << v << " and " << other;
            }
}

TEST(GridText, NarrowerCellsDropTheUnitThenDigits) {
    panel_fixture f(1);
    const struct row {
        int32_t stages;
        int32_t param;
        double value;
        const char* shown;
    } rows[] = {
        {1, PARAM_RELEASE, 1000, "1000 ms"},
        {12, PARAM_RELEASE, 1000, "1000"}, // was cut to "100..."
        {12, PARAM_RELEASE, 100, "100"},
        {12, PARAM_STYLE, 0, "Transp"},
        {12, PARAM_NOISE_SHAPING, 2, "Wtd"},
        {12, PARAM_DITHER, 1, "24 bit"},
        {12, PARAM_CEILING, -0.3, "-0.3 dB"},
        {16, PARAM_RELEASE, 1000, "1.0s"},
        {16, PARAM_RELEASE, 1234, "1.2s"},
        {16, PARAM_CEILING, -12, "-12"},
        {16, PARAM_STYLE, 3, "Aggr"},
        {16, PARAM_DITHER, 2, "16"},
        {24, PARAM_RELEASE, 1500, "2s"},
        {24, PARAM_GAIN, 12.5, "13"},
        {24, PARAM_CEILING, -0.3, "-.3"},
        {20, PARAM_STYLE, 1, "Allr"},
        {20, PARAM_STYLE, 3, "Ag"},
        {64, PARAM_RELEASE, 1000, ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(cell_text(f, r.param, r.value, text_room(r.stages)), r.shown)
            << r.stages << " stages, " << param_table[r.param].name << " " << r.value;
}

TEST(GridText, TheCellsTooltipHoldsTheWholeValue) {
    panel_fixture f(12);
    f.inst->ui.grid_open = 1;
    f.slots[3]->values[PARAM_RELEASE] = 1000;
    f.frame();
    EXPECT_TRUE(f.has_text("1000"));
    EXPECT_FALSE(f.has_text("100\xE2\x80\xA6"));
    const hit_entry cell{WIDGET_GRID_CELL, 3, PARAM_RELEASE, 0, 0, 0, 0};
    char title[96], help[200];
    ASSERT_TRUE(editor_widget_tooltip(f.e, &cell, title, sizeof title, help, sizeof help));
    EXPECT_STREQ(title, "Release  1000 ms");
}

} // namespace
