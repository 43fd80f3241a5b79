// Guards against a switch of Adaptive release that makes the applied gain jump: the envelope that
// becomes active must take over the reduction applied at that moment, so the gain never rises faster
// than a release step allows, and the output's true peak (the stage's own 4x meter and, where
// libebur128 is found, its BS.1770 4x reading) stays where the same render without switches has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if LODRIN_HAVE_EBUR128
#include <ebur128.h>
#endif

#include "limiter.h"

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double fs = 48000.0;
constexpr double threshold_db = -10.0; // 10 dB into
constexpr double ceiling_db = -1.0;    // a -1 dB ceiling
constexpr size_t frames = 36000;
constexpr size_t hit_period = 6000; // the sparse programme's hits, every 125 ms
constexpr size_t switch_hit = 3 * hit_period;

enum programme { DENSE, SPARSE };
const char* const programme_names[] = {"dense", "sparse drum-like"};

// Both programmes peak around 0 dBFS. Dense: two tones and noise, always asking for reduction.
// Sparse: drum hits (a falling 60 Hz thump under clipped noise, 20 ms decay) with silence between.
void make(programme p, std::vector<float>& l, std::vector<float>& r) {
    l.assign(frames, 0.0f);
    r.assign(frames, 0.0f);
    std::mt19937 rng(17u + static_cast<unsigned>(p));
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / fs;
        double a, b;
        if (p == DENSE) {
            a = 0.55 * std::sin(2 * pi * 100 * t) + 0.35 * std::sin(2 * pi * 1300 * t) + 0.05 * gauss(rng);
            b = 0.55 * std::sin(2 * pi * 140 * t + 1.0) + 0.35 * std::sin(2 * pi * 1700 * t) + 0.05 * gauss(rng);
        } else {
            const double since = static_cast<double>(i % hit_period) / fs;
            const double env = std::exp(-since / 0.02);
            const double hit = env * (0.7 * std::sin(2 * pi * 60.0 * since * (1.0 + 2.0 * env)) +
                                      0.3 * std::clamp(gauss(rng) * 0.5, -1.0, 1.0));
            a = hit;
            b = 0.9 * hit;
        }
        l[i] = static_cast<float>(a);
        r[i] = static_cast<float>(b);
    }
}

struct render_result {
    double worst_rise_db = 0.0;   // largest one-sample rise of the applied gain beyond the release bound
    size_t worst_at = 0;          // its frame
    double own_db = -200.0;       // the stage's own output true-peak meter
    double reference_db = -200.0; // libebur128's true peak (-200 where it is not built in)
};

// One frame per block, so the gain meter reads the applied gain of every sample; the release mode of
// each frame is taken from `adaptive`. The bound: a release step takes off at most the peak-release
// coefficient's share of the reduction in force (the adaptive release's slow part moves slower), so
// the reduction in dB may fall by at most k x D between two samples (plus the f32 rounding of the
// gain).
render_result render(programme p, int32_t style, const std::vector<uint8_t>& adaptive) {
    std::vector<float> l, r;
    make(p, l, r);
    limiter_state st{};
    EXPECT_EQ(limiter_init(&st, fs, 1.5), 1);
    limiter_set_style(&st, style);
    limiter_set_levels(&st, 0.0, threshold_db, ceiling_db, 100.0, 1.0, 1, adaptive[0], 1.0);
    limiter_reset(&st);
    const double k = st.peak_release_coeff;
    const size_t settled = static_cast<size_t>(st.delay_length) + 64;
    render_result out;
    double prev_db = 0.0;
    float own = 0.0f;
    for (size_t i = 0; i < frames; ++i) {
        limiter_set_levels(&st, 0.0, threshold_db, ceiling_db, 100.0, 1.0, 1, adaptive[i], 1.0);
        limiter_process_stereo(&st, &l[i], &r[i], 1);
        const double d = -20.0 * std::log10(static_cast<double>(st.min_gain));
        const double rise = (prev_db - d) - k * prev_db;
        if (rise > out.worst_rise_db) {
            out.worst_rise_db = rise;
            out.worst_at = i;
        }
        prev_db = d;
        if (i >= settled) own = std::max(own, st.out_true_peak);
    }
    limiter_free(&st);
    out.own_db = 20.0 * std::log10(static_cast<double>(own));
#if LODRIN_HAVE_EBUR128
    ebur128_state* meter = ebur128_init(2, static_cast<unsigned long>(fs), EBUR128_MODE_TRUE_PEAK);
    std::vector<float> inter;
    for (size_t i = settled; i < frames; ++i) {
        inter.push_back(l[i]);
        inter.push_back(r[i]);
    }
    ebur128_add_frames_float(meter, inter.data(), frames - settled);
    double tp = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double v = 0.0;
        ebur128_true_peak(meter, c, &v);
        tp = std::max(tp, v);
    }
    ebur128_destroy(&meter);
    out.reference_db = 20.0 * std::log10(tp);
#endif
    return out;
}

constexpr double rounding_db = 2e-6; // two f32 gains, converted to dB
constexpr double true_peak_tolerance_db = 0.05;

} // namespace

TEST(ReleaseSwitch, GainContinuesAndTruePeakHolds) {
    // Offsets of a single switch after the onset of a hit: at the peak, through the hold of the styles
    // that have one, and across the release (4800 samples at 100 ms; the slow envelope's is 5x that).
    const size_t offsets[] = {0, 40, 150, 400, 1000, 2000, 3500, 5500};
    for (programme p : {DENSE, SPARSE}) {
        for (int32_t style : {0, 4}) { // "Transparent", and "Bus" with its hold
            const std::string row = std::string(programme_names[p]) + ", " + limiter_styles[style].name;
            const render_result fixed_on = render(p, style, std::vector<uint8_t>(frames, 1));
            const render_result fixed_off = render(p, style, std::vector<uint8_t>(frames, 0));
            const double own_bound = std::max(fixed_on.own_db, fixed_off.own_db) + true_peak_tolerance_db;
            const double reference_bound =
                std::max(fixed_on.reference_db, fixed_off.reference_db) + true_peak_tolerance_db;
            for (const render_result* f : {&fixed_on, &fixed_off})
                EXPECT_LE(f->worst_rise_db, rounding_db) << row << ", no switch, frame " << f->worst_at;

            struct switched {
                std::string name;
                std::vector<uint8_t> adaptive;
            };
            std::vector<switched> cases;
            for (uint8_t from : {1, 0}) {
                for (size_t offset : offsets) {
                    std::vector<uint8_t> a(frames, from);
                    std::fill(a.begin() + static_cast<std::ptrdiff_t>(switch_hit + offset), a.end(),
                              static_cast<uint8_t>(!from));
                    cases.push_back({std::string(from ? "on -> off" : "off -> on") + " " +
                                         std::to_string(offset) + " after a hit",
                                     a});
                }
            }
            std::mt19937 rng(static_cast<unsigned>(p * 10 + style));
            std::vector<uint8_t> random(frames);
            for (uint8_t& a : random)
                a = static_cast<uint8_t>(rng() % 2);
            cases.push_back({"random at every sample", random});

            for (const switched& c : cases) {
                const render_result s = render(p, style, c.adaptive);
                EXPECT_LE(s.worst_rise_db, rounding_db)
                    << row << ", " << c.name << ": the gain rises by " << s.worst_rise_db
                    << " dB more than a release step at frame " << s.worst_at;
                EXPECT_LE(s.own_db, own_bound) << row << ", " << c.name << ": own meter " << s.own_db << " dBTP";
                EXPECT_LE(s.reference_db, reference_bound)
                    << row << ", " << c.name << ": libebur128 " << s.reference_db << " dBTP";
            }
            std::printf("  %s: without switches own %.3f / %.3f dBTP, libebur128 %.3f / %.3f dBTP (on / off)\n",
                        row.c_str(), fixed_on.own_db, fixed_off.own_db, fixed_on.reference_db,
                        fixed_off.reference_db);
        }
    }
}
