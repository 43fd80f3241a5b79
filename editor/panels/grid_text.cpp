// The stage grid's cell texts, shortened so that they stay true. [main-thread]
#include "grid_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "panel_draw.h"
#include "params.h"

namespace {

// Shorter forms of the named values, longest first. Each is unique among the names of its
// parameter, so that no short form reads as another setting ("Al" Allround, "Ag" Aggressive).
struct name_forms {
    const char* name;
    const char* shorter[2];
};
constexpr name_forms named_forms[] = {
    {"Transparent", {"Transp", "Tr"}}, {"Allround", {"Allr", "Al"}}, {"Punchy", {"Pu", nullptr}},
    {"Aggressive", {"Aggr", "Ag"}},    {"Bus", {"Bu", nullptr}},     {"Safe", {"Sa", nullptr}},
    {"24 bit", {"24", nullptr}},       {"16 bit", {"16", nullptr}},  {"None", {"No", nullptr}},
    {"Light", {"Lt", nullptr}},        {"Weighted", {"Wtd", "Wt"}},
};

constexpr char ellipsis[] = "\xE2\x80\xA6";

struct fitter {
    vg_context* vg;
    float size;
    float max_width;
    char* out;
    int32_t out_size;
    float width = 0.0f;

    // Takes `text` when it fits (and `out` can hold it).
    bool take(const char* text) {
        if (static_cast<int32_t>(std::strlen(text)) >= out_size) return false;
        const float w = panel_text_width(vg, size, 0.0f, text);
        if (w > max_width) return false;
        std::snprintf(out, static_cast<size_t>(out_size), "%s", text);
        width = w;
        return true;
    }
};

// v rounded to k decimals, halves away from zero as the displays round them.
double round_to(double v, int32_t k) {
    const double scale = std::pow(10.0, k);
    const double r = std::floor(std::fabs(v) * scale + 0.5) / scale;
    return v < 0.0 ? -r : r;
}

// "%.*f" of x, "0" for a zero of either sign, and ".5" / "-.5" for a number below 1 in size when
// `drop_zero` is set (the same number, one digit shorter).
void number_text(double x, int32_t k, bool drop_zero, char* out, size_t size) {
    if (x == 0.0) x = 0.0;
    std::snprintf(out, size, "%.*f", static_cast<int>(k), x);
    if (!drop_zero || x == 0.0) return;
    char* zero = out[0] == '-' ? out + 1 : out;
    if (zero[0] == '0' && zero[1] == '.') std::memmove(zero, zero + 1, std::strlen(zero + 1) + 1);
}

// The forms of a number: the number without its unit, then with fewer decimals (never down to a 0
// that the value is not, never "-0"), each also without its leading zero; a time of a second or more
// in seconds. Returns true when one fitted.
bool number_forms(fitter& f, int32_t param, double value, const char* full) {
    const param_spec& p = param_table[param];
    if (std::isnan(value)) value = p.default_value;
    value = value < p.min ? p.min : (value > p.max ? p.max : value);
    // The full text without " unit": the same digits, formatted once.
    char bare[32];
    std::snprintf(bare, sizeof bare, "%s", full);
    const size_t unit_len = std::strlen(p.unit);
    const size_t len = std::strlen(bare);
    if (unit_len > 0 && len > unit_len + 1 && std::strcmp(bare + len - unit_len, p.unit) == 0 &&
        bare[len - unit_len - 1] == ' ')
        bare[len - unit_len - 1] = '\0';
    if (f.take(bare)) return true;
    const double shown = round_to(value, p.decimals);
    char text[32];
    number_text(shown, p.decimals, true, text, sizeof text);
    if (std::strcmp(text, bare) != 0 && f.take(text)) return true;
    for (int32_t k = static_cast<int32_t>(p.decimals) - 1; k >= 0; --k) {
        const double x = round_to(value, k);
        if (x == 0.0 && shown != 0.0) break;
        number_text(x, k, false, text, sizeof text);
        if (f.take(text)) return true;
        number_text(x, k, true, text, sizeof text);
        if (f.take(text)) return true;
    }
    if (std::strcmp(p.unit, "ms") == 0 && std::fabs(shown) >= 1000.0) {
        for (int32_t k = 1; k >= 0; --k) {
            number_text(round_to(shown / 1000.0, k), k, false, text, sizeof text - 1);
            std::strcat(text, "s");
            if (f.take(text)) return true;
        }
    }
    return false;
}

} // namespace

float grid_cell_text(vg_context* vg, int32_t param, double value, float size, float max_width, char* out,
                     int32_t out_size) {
    if (!out || out_size < 8) return 0.0f;
    out[0] = '\0';
    if (param < 0 || param >= PARAM_COUNT) return 0.0f;
    fitter f{vg, size, max_width, out, out_size};
    char full[32];
    format_param_value(param, value, full, sizeof full);
    if (f.take(full)) return f.width;

    const param_spec& p = param_table[param];
    const bool named = param == PARAM_STYLE || param == PARAM_DITHER || param == PARAM_NOISE_SHAPING;
    const bool is_number = !named && param != PARAM_GROUP && param != PARAM_STAGE && p.unit[0] != '\0';
    if (named) {
        for (const name_forms& n : named_forms) {
            if (std::strcmp(n.name, full) != 0) continue;
            for (const char* s : n.shorter)
                if (s && f.take(s)) return f.width;
            break;
        }
    } else if (is_number && number_forms(f, param, value, full)) {
        return f.width;
    }
    if (f.take(ellipsis)) return f.width;
    out[0] = '\0';
    return 0.0f;
}
