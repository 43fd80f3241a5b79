// Guards the tests' own true-peak meters (bs1770_true_peak.h) against a mistyped or mis-ordered
// coefficient table and a wrong reconstruction: the readings they give on signals whose true peak is
// known in closed form.
#include "bs1770_true_peak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

std::vector<float> sine(double cycles_per_sample, double phase, double amplitude, size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * pi * cycles_per_sample * static_cast<double>(i) + phase));
    return x;
}

} // namespace

// The table's own properties: phases 3 and 2 are phases 0 and 1 reversed; at DC phases 0 and 3 pass
// +0.014 dB, phases 1 and 2 -0.24 dB (the sums of the published taps).
TEST(Bs1770TruePeak, Annex2TableShape) {
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(bs1770::annex2_taps[3][k], bs1770::annex2_taps[0][11 - k]) << k;
        EXPECT_EQ(bs1770::annex2_taps[2][k], bs1770::annex2_taps[1][11 - k]) << k;
    }
    const double dc_db[4] = {0.0138, -0.2375, -0.2375, 0.0138};
    for (int p = 0; p < 4; ++p) {
        double dc = 0.0;
        for (double c : bs1770::annex2_taps[p])
            dc += c;
        EXPECT_NEAR(bs1770::to_db(dc), dc_db[p], 0.0001) << "phase " << p;
    }
}

// Known readings: DC and a slow sine read their sample peak (Annex 2 within its passband ripple); a
// sine at fs/4 whose samples fall at 45 degrees (sample peak 0 dBFS, true peak +3.01 dB) reads about
// +3 dBTP in both meters; a sine at 0.45 fs whose samples miss its crests is found by the 16x
// reference (within 0.05 dB: its window already bends the response there), while the Annex 2 filter, already in its transition band there, reads it about 0.46 dB low.
TEST(Bs1770TruePeak, KnownReadings) {
    const size_t n = 4800;
    const std::vector<float> dc(n, 0.5f);
    EXPECT_NEAR(bs1770::to_db(bs1770::annex2_true_peak(dc, 100, n - 100)), bs1770::to_db(0.5), 0.02);
    EXPECT_NEAR(bs1770::to_db(bs1770::sinc16_true_peak(dc, 100, n - 100)), bs1770::to_db(0.5), 0.001);

    const std::vector<float> slow = sine(997.0 / 48000.0, 0.3, 0.8, n);
    EXPECT_NEAR(bs1770::to_db(bs1770::annex2_true_peak(slow, 100, n - 100)), bs1770::to_db(0.8), 0.02);
    EXPECT_NEAR(bs1770::to_db(bs1770::sinc16_true_peak(slow, 100, n - 100)), bs1770::to_db(0.8), 0.001);

    const std::vector<float> quarter = sine(0.25, pi / 4, std::sqrt(2.0), n);
    const double a2 = bs1770::to_db(bs1770::annex2_true_peak(quarter, 100, n - 100));
    const double s16 = bs1770::to_db(bs1770::sinc16_true_peak(quarter, 100, n - 100));
    EXPECT_NEAR(a2, 3.01, 0.1);
    EXPECT_NEAR(s16, 3.01, 0.01);

    // 0.45 fs: its samples step 162 degrees, so with a 9 degree phase none comes closer than 9
    // degrees to a crest (sample peak -0.11 dB).
    const std::vector<float> high = sine(0.45, pi / 20, 0.5, n);
    double sample_peak = 0.0;
    for (float v : high)
        sample_peak = std::max(sample_peak, std::fabs(static_cast<double>(v)));
    EXPECT_NEAR(bs1770::to_db(sample_peak / 0.5), 20 * std::log10(std::cos(pi / 20)), 0.001);
    EXPECT_NEAR(bs1770::to_db(bs1770::sinc16_true_peak(high, 100, n - 100)), bs1770::to_db(0.5), 0.05);
    EXPECT_NEAR(bs1770::to_db(bs1770::annex2_true_peak(high, 100, n - 100)), bs1770::to_db(0.5) - 0.46, 0.1);
}

// A single full-scale sample: the 16x reading is the sample itself (the sinc is 1 at its centre and
// falls away from it), the Annex 2 reading its largest tap, 0.972 (-0.25 dB).
TEST(Bs1770TruePeak, Impulse) {
    std::vector<float> x(200, 0.0f);
    x[100] = 1.0f;
    EXPECT_NEAR(bs1770::sinc16_true_peak(x), 1.0, 1e-9);
    EXPECT_NEAR(bs1770::annex2_true_peak(x), 0.9721679687500, 1e-12);
}
