// Independent true-peak meters for the tests, written from their published definitions and sharing
// nothing with the engine's own interpolator:
// - `annex2_true_peak`: the 4x meter of ITU-R BS.1770-4 Annex 2, its 48-tap, 4-phase interpolating
//   filter (the published table, 12 taps per phase), the largest magnitude of the oversampled signal
//   in f64. The filter has an even length, so its four points lie at 1/8, 3/8, 5/8 and 7/8 of a
//   sample interval, never on a sample itself; like the standard, no sample peak is folded in.
// - `sinc16_true_peak`: a longer reference, a Kaiser-windowed sinc (beta 8, 16 input samples each
//   side) evaluated at 16 points per sample interval, the sample instants included.
// Both take the signal as zero before its first and after its last sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bs1770 {

// BS.1770-4 Annex 2, table of the 48-tap interpolating filter, phase by phase: output 4m + p is
// sum over k of annex2_taps[p][k] x x[m - k].
inline constexpr double annex2_taps[4][12] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
};

// Largest magnitude of the Annex 2 reconstruction of x over the points that lie in [from, to) (in
// samples; the points of m lie at m - 5.875 + p / 4). Linear; 0 for an empty range.
inline double annex2_true_peak(const float* x, size_t n, size_t from, size_t to) {
    to = std::min(to, n);
    double peak = 0.0;
    // The points of output m lie between samples m - 6 and m - 5.
    for (size_t m = from + 6; m < to + 6; ++m) {
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        for (size_t k = 0; k < 12; ++k) {
            if (k > m || m - k >= n) continue;
            const double v = x[m - k];
            for (int p = 0; p < 4; ++p)
                acc[p] += annex2_taps[p][k] * v;
        }
        for (double a : acc)
            peak = std::max(peak, std::fabs(a));
    }
    return peak;
}

inline double annex2_true_peak(const std::vector<float>& x, size_t from = 0, size_t to = ~size_t{0}) {
    return annex2_true_peak(x.data(), x.size(), from, to);
}

namespace detail {

inline double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
        term *= (x * x * 0.25) / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// taps[j][p]: weight of sample k - half + 1 + j for the point k + p / 16.
struct sinc16_table {
    static constexpr int factor = 16;
    static constexpr int half = 16;
    double taps[2 * half][factor];
    sinc16_table() {
        constexpr double pi = 3.14159265358979323846;
        constexpr double beta = 8.0;
        const double norm = bessel_i0(beta);
        for (int p = 0; p < factor; ++p) {
            const double frac = static_cast<double>(p) / factor;
            for (int j = 0; j < 2 * half; ++j) {
                const double t = static_cast<double>(j - half + 1) - frac;
                const double s = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
                const double r = t / half;
                const double w = r * r < 1.0 ? bessel_i0(beta * std::sqrt(1.0 - r * r)) / norm : 0.0;
                taps[j][p] = s * w;
            }
        }
    }
};

inline const sinc16_table& sinc16() {
    static const sinc16_table t;
    return t;
}

} // namespace detail

// Largest magnitude of the 16x reconstruction of x over the sample intervals [k, k + 1], k in
// [from, to), the samples included. Intervals whose four nearest samples all lie below `floor` are
// skipped (an inter-sample peak more than `1 / floor` times its neighbours is not what is looked for
// there), which keeps a long programme affordable; pass 0 to search everything.
inline double sinc16_true_peak(const float* x, size_t n, size_t from, size_t to, double floor) {
    const detail::sinc16_table& tb = detail::sinc16();
    constexpr int half = detail::sinc16_table::half;
    constexpr int factor = detail::sinc16_table::factor;
    to = std::min(to, n);
    auto at = [&](long long i) { return i < 0 || i >= static_cast<long long>(n) ? 0.0 : double(x[i]); };
    double peak = 0.0;
    for (size_t k = from; k < to; ++k) {
        const long long kk = static_cast<long long>(k);
        const double near = std::max(std::max(std::fabs(at(kk - 1)), std::fabs(at(kk))),
                                     std::max(std::fabs(at(kk + 1)), std::fabs(at(kk + 2))));
        peak = std::max(peak, std::fabs(at(kk)));
        if (near < floor) continue;
        double acc[factor] = {};
        for (int j = 0; j < 2 * half; ++j) {
            const double v = at(kk - half + 1 + j);
            if (v == 0.0) continue;
            for (int p = 0; p < factor; ++p)
                acc[p] += v * tb.taps[j][p];
        }
        for (double a : acc)
            peak = std::max(peak, std::fabs(a));
    }
    return peak;
}

inline double sinc16_true_peak(const std::vector<float>& x, size_t from = 0, size_t to = ~size_t{0},
                               double floor = 0.0) {
    return sinc16_true_peak(x.data(), x.size(), from, to, floor);
}

inline double to_db(double linear) {
    return 20.0 * std::log10(linear);
}

} // namespace bs1770
