// True-peak coefficient table and per-channel interpolation. The table is written once by the first
// stage activation of the process (main thread) and read-only afterwards.
#include "true_peak.h"

#include <cmath>

#include "engine_simd.h"
#include "true_peak_inline.h"

#if LODRIN_ENGINE_SSE2
#include <immintrin.h>
#endif

namespace truepeak_detail {
// Tap j of the four short-table phases side by side (columns[j][p] = table[p][j]). Every table in
// this namespace is written once by `truepeak_build_table` and only read afterwards.
column_table columns;
// Each short-table coefficient repeated over 4 lanes, indexed [tap][phase][lane], so one aligned
// 128-bit load yields it in every lane.
spread_table spread;
// The same with 8 lanes, for the 256-bit interpolation runs. A lane is one output sample, so all
// lanes of a load share the coefficient.
spread8_table spread8;
// The wide rows in the 8-lane [tap][row][lane] layout, read by the wide sums of the detector runs.
wide8_table wide8;
// The BS.1770 meter filter in the 8-lane layout, read by the detector and meter runs.
meter8_table meter8;
// Set by `truepeak_build_table` from the CPU's feature report. It stays false before that and on
// builds without the SSE2 path.
bool use_avx2;

#if LODRIN_ENGINE_SSE2
// Forms eight consecutive outputs at once, lane k for base[k]. For each tap j it loads the eight
// samples `back + j` behind them and adds the product to one accumulator per row, in tap order as
// `history_sum` does. It then folds the four row magnitudes into m, the abs mask clearing the sign
// bit. The aligned loads need each c[j][p] on a 32-byte boundary.
__attribute__((target("avx2"))) static inline __m256 fold_bank_avx2(__m256 m, const float* base, uint32_t back,
                                                                   const float (*c)[TRUEPEAK_PHASES][8],
                                                                   int taps) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < taps; ++j) {
        const __m256 v = _mm256_loadu_ps(base - back - j);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(v, _mm256_load_ps(c[j][0])));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(v, _mm256_load_ps(c[j][1])));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(v, _mm256_load_ps(c[j][2])));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(v, _mm256_load_ps(c[j][3])));
    }
    m = _mm256_max_ps(m, _mm256_and_ps(a0, abs_mask));
    m = _mm256_max_ps(m, _mm256_and_ps(a1, abs_mask));
    m = _mm256_max_ps(m, _mm256_and_ps(a2, abs_mask));
    return _mm256_max_ps(m, _mm256_and_ps(a3, abs_mask));
}

// Lane-wise parabola refinement over three points one step apart, b in the middle. With d = a + c
// − 2b and s = c − a, the extreme lies −s/(2d) steps from b and reaches b − s²/(8d). It is used
// only where the curve bends away from zero on b's side (b > 0 with d < 0, or b < 0 with d > 0)
// and |s| ≤ |d|, so the vertex is within half a step of b; otherwise the result is |b|. Example: a
// = 0.8, b = 1.0, c = 0.9 gives d = −0.3, s = 0.1 and 1.0 + 0.01/2.4 ≈ 1.00417.
__attribute__((target("avx2"))) static inline __m256 vertex_avx2(__m256 a, __m256 b, __m256 c) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 d = _mm256_sub_ps(_mm256_add_ps(a, c), _mm256_add_ps(b, b));
    const __m256 s = _mm256_sub_ps(c, a);
    const __m256 ext = _mm256_or_ps(
        _mm256_and_ps(_mm256_cmp_ps(b, zero, _CMP_GT_OQ), _mm256_cmp_ps(d, zero, _CMP_LT_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(b, zero, _CMP_LT_OQ), _mm256_cmp_ps(d, zero, _CMP_GT_OQ)));
    const __m256 sel =
        _mm256_and_ps(ext, _mm256_cmp_ps(_mm256_and_ps(s, abs_mask), _mm256_and_ps(d, abs_mask), _CMP_LE_OQ));
    // Where d is 0 the division gives an infinite or NaN value, but `ext` is false there and the
    // mask drops it.
    const __m256 v = _mm256_sub_ps(b, _mm256_div_ps(_mm256_mul_ps(s, s), _mm256_mul_ps(d, _mm256_set1_ps(8.0f))));
    return _mm256_or_ps(_mm256_and_ps(sel, _mm256_and_ps(v, abs_mask)),
                        _mm256_andnot_ps(sel, _mm256_and_ps(b, abs_mask)));
}

__attribute__((target("avx2"))) static inline __m256 fold_wide_avx2(__m256 m, const float* base) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 r0 = _mm256_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
    for (int j = 0; j < TRUEPEAK_WIDE_TAPS; ++j) {
        const __m256 v = _mm256_loadu_ps(base - j);
        r0 = _mm256_add_ps(r0, _mm256_mul_ps(v, _mm256_load_ps(wide8.spread[j][0])));
        r1 = _mm256_add_ps(r1, _mm256_mul_ps(v, _mm256_load_ps(wide8.spread[j][1])));
        r2 = _mm256_add_ps(r2, _mm256_mul_ps(v, _mm256_load_ps(wide8.spread[j][2])));
        r3 = _mm256_add_ps(r3, _mm256_mul_ps(v, _mm256_load_ps(wide8.spread[j][3])));
    }
    const __m256 s16 = _mm256_loadu_ps(base - 16);
    const __m256 s15 = _mm256_loadu_ps(base - 15);
    m = _mm256_max_ps(m, _mm256_and_ps(r0, abs_mask));
    m = _mm256_max_ps(m, vertex_avx2(r0, s16, r1));
    m = _mm256_max_ps(m, vertex_avx2(s16, r1, r2));
    m = _mm256_max_ps(m, vertex_avx2(r1, r2, r3));
    m = _mm256_max_ps(m, vertex_avx2(r2, r3, s15));
    return _mm256_max_ps(m, _mm256_and_ps(s15, abs_mask));
}

// Detector over a run of n samples, taking per sample the same points as `truepeak_detect`: the
// sample 7 behind, the meter rows 2 samples back and the wide points. The groups of eight read a
// flat line where the run starts at index 32, and the run's tail becomes the history afterwards.
__attribute__((target("avx2"))) void detect_run_avx2(truepeak_history* h, const float* x, uint32_t n,
                                                     float* peaks) {
    // The line holds 32 slots for the samples behind the run, the run itself, and 8 spare slots
    // for the last partial group, so n may not exceed RUN_MAX.
    alignas(32) float lin[32 + RUN_MAX + 8];
    fill_line(h, x, n, lin);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // Works in whole groups of eight. When n is not a multiple of 8 the last store writes lanes
    // past n, so `peaks` must hold n rounded up to a multiple of 8.
    for (uint32_t i = 0; i < n; i += 8) {
        const float* base = lin + 32 + i;
        // Lane k starts from the magnitude of the sample 7 behind output i + k.
        __m256 m = _mm256_max_ps(_mm256_setzero_ps(), _mm256_and_ps(_mm256_loadu_ps(base - 7), abs_mask));
        m = fold_bank_avx2(m, base, 2, meter8.spread, TRUEPEAK_METER_TAPS);
        m = fold_wide_avx2(m, base);
        _mm256_storeu_ps(peaks + i, m);
    }
    store_history(h, x, n);
}

// Both channels in one loop: every coefficient column is loaded once for the two channels, and the
// eight accumulators (four rows of each) are independent chains. Each lane forms its sums exactly as
// `detect_run_avx2` and `meter_run_avx2` do.
__attribute__((target("avx2"))) static inline void fold_bank_pair_avx2(__m256* ma, __m256* mb, const float* a,
                                                                      const float* b,
                                                                      const float (*c)[TRUEPEAK_PHASES][8],
                                                                      int taps, __m256* ra, __m256* rb) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int j = 0; j < taps; ++j) {
        const __m256 va = _mm256_loadu_ps(a - j);
        const __m256 vb = _mm256_loadu_ps(b - j);
        __m256 k = _mm256_load_ps(c[j][0]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(va, k));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(vb, k));
        k = _mm256_load_ps(c[j][1]);
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(va, k));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(vb, k));
        k = _mm256_load_ps(c[j][2]);
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(va, k));
        b2 = _mm256_add_ps(b2, _mm256_mul_ps(vb, k));
        k = _mm256_load_ps(c[j][3]);
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(va, k));
        b3 = _mm256_add_ps(b3, _mm256_mul_ps(vb, k));
    }
    // When row outputs are given, the signed sums are handed back unfolded and the running maxima
    // are left untouched, because the wide rows need their signs for the vertex step.
    if (ra) {
        ra[0] = a0, ra[1] = a1, ra[2] = a2, ra[3] = a3;
        rb[0] = b0, rb[1] = b1, rb[2] = b2, rb[3] = b3;
        return;
    }
    *ma = _mm256_max_ps(*ma, _mm256_and_ps(a0, abs_mask));
    *mb = _mm256_max_ps(*mb, _mm256_and_ps(b0, abs_mask));
    *ma = _mm256_max_ps(*ma, _mm256_and_ps(a1, abs_mask));
    *mb = _mm256_max_ps(*mb, _mm256_and_ps(b1, abs_mask));
    *ma = _mm256_max_ps(*ma, _mm256_and_ps(a2, abs_mask));
    *mb = _mm256_max_ps(*mb, _mm256_and_ps(b2, abs_mask));
    *ma = _mm256_max_ps(*ma, _mm256_and_ps(a3, abs_mask));
    *mb = _mm256_max_ps(*mb, _mm256_and_ps(b3, abs_mask));
}

// Applies the point folding of `fold_wide_avx2` to row sums already formed by
// `fold_bank_pair_avx2`.
__attribute__((target("avx2"))) static inline __m256 fold_wide_rows_avx2(__m256 m, const float* base,
                                                                        const __m256* r) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 s16 = _mm256_loadu_ps(base - 16);
    const __m256 s15 = _mm256_loadu_ps(base - 15);
    m = _mm256_max_ps(m, _mm256_and_ps(r[0], abs_mask));
    m = _mm256_max_ps(m, vertex_avx2(r[0], s16, r[1]));
    m = _mm256_max_ps(m, vertex_avx2(s16, r[1], r[2]));
    m = _mm256_max_ps(m, vertex_avx2(r[1], r[2], r[3]));
    m = _mm256_max_ps(m, vertex_avx2(r[2], r[3], s15));
    return _mm256_max_ps(m, _mm256_and_ps(s15, abs_mask));
}

// Two-channel detector. In each group the meter rows fold into the maxima, then the raw wide rows
// get their six points folded per channel.
__attribute__((target("avx2"))) void detect_run_pair_avx2(truepeak_history* ha, truepeak_history* hb,
                                                          const float* xa, const float* xb, uint32_t n,
                                                          float* peaks_a, float* peaks_b) {
    alignas(32) float lin_a[32 + RUN_MAX + 8];
    alignas(32) float lin_b[32 + RUN_MAX + 8];
    fill_line(ha, xa, n, lin_a);
    fill_line(hb, xb, n, lin_b);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (uint32_t i = 0; i < n; i += 8) {
        const float* a = lin_a + 32 + i;
        const float* b = lin_b + 32 + i;
        __m256 ma = _mm256_max_ps(_mm256_setzero_ps(), _mm256_and_ps(_mm256_loadu_ps(a - 7), abs_mask));
        __m256 mb = _mm256_max_ps(_mm256_setzero_ps(), _mm256_and_ps(_mm256_loadu_ps(b - 7), abs_mask));
        // Passing a − 2 with no further back reads the meter rows 2 samples back, as
        // `detect_run_avx2` does with back = 2.
        fold_bank_pair_avx2(&ma, &mb, a - 2, b - 2, meter8.spread, TRUEPEAK_METER_TAPS, nullptr, nullptr);
        __m256 ra[4], rb[4];
        fold_bank_pair_avx2(&ma, &mb, a, b, wide8.spread, TRUEPEAK_WIDE_TAPS, ra, rb);
        _mm256_storeu_ps(peaks_a + i, fold_wide_rows_avx2(ma, a, ra));
        _mm256_storeu_ps(peaks_b + i, fold_wide_rows_avx2(mb, b, rb));
    }
    store_history(ha, xa, n);
    store_history(hb, xb, n);
}

// Two-channel meter run. Per sample it takes the four BS.1770 rows ending on it plus the sample 6
// behind, as `truepeak_meter` does.
__attribute__((target("avx2"))) void meter_run_pair_avx2(truepeak_history* ha, truepeak_history* hb,
                                                         const float* xa, const float* xb, uint32_t n,
                                                         float* peaks_a, float* peaks_b) {
    alignas(32) float lin_a[32 + RUN_MAX + 8];
    alignas(32) float lin_b[32 + RUN_MAX + 8];
    fill_line(ha, xa, n, lin_a);
    fill_line(hb, xb, n, lin_b);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (uint32_t i = 0; i < n; i += 8) {
        const float* a = lin_a + 32 + i;
        const float* b = lin_b + 32 + i;
        __m256 ma = _mm256_setzero_ps(), mb = ma;
        fold_bank_pair_avx2(&ma, &mb, a, b, meter8.spread, TRUEPEAK_METER_TAPS, nullptr, nullptr);
        // The sample 6 behind, as in `truepeak_meter`.
        _mm256_storeu_ps(peaks_a + i, _mm256_max_ps(ma, _mm256_and_ps(_mm256_loadu_ps(a - 6), abs_mask)));
        _mm256_storeu_ps(peaks_b + i, _mm256_max_ps(mb, _mm256_and_ps(_mm256_loadu_ps(b - 6), abs_mask)));
    }
    store_history(ha, xa, n);
    store_history(hb, xb, n);
}

// Meter run: per sample, the magnitudes of the four meter rows ending on it (back 0) and of the
// sample 6 behind. That sample lies inside the interval the rows interpolate, since their largest
// taps sit 5 and 6 behind.
__attribute__((target("avx2"))) void meter_run_avx2(truepeak_history* h, const float* x, uint32_t n,
                                                    float* peaks) {
    alignas(32) float lin[32 + RUN_MAX + 8];
    fill_line(h, x, n, lin);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (uint32_t i = 0; i < n; i += 8) {
        const float* base = lin + 32 + i;
        __m256 m = fold_bank_avx2(_mm256_setzero_ps(), base, 0, meter8.spread, TRUEPEAK_METER_TAPS);
        m = _mm256_max_ps(m, _mm256_and_ps(_mm256_loadu_ps(base - 6), abs_mask));
        _mm256_storeu_ps(peaks + i, m);
    }
    store_history(h, x, n);
}

// Interpolates a run with the short table into four phase values per sample. Each sample reduces
// to the largest magnitude, or to phase 3's alone when `phase3_only` is set. It builds its own
// line: the 15 history samples the 16-tap rows need, then the run zero-padded to a multiple of 8.
__attribute__((target("avx2"))) void interpolate_run_avx2(truepeak_history* h, const float* x, uint32_t n,
                                                          float* peaks, bool phase3_only) {
    alignas(32) float lin[16 + RUN_MAX + 8];
    const uint32_t pos = h->position;
    // Slot 0 is never read, because the deepest load, base − 15, starts at slot 1.
    lin[0] = 0.0f;
    for (uint32_t k = 0; k < 15; ++k)
        lin[1 + k] = h->history[(pos - 15u + k) & 31u];
    for (uint32_t i = 0; i < n; ++i)
        lin[16 + i] = x[i];
    // Pads the last group with zeros so its extra lanes read defined values. Their results still
    // land in `peaks`, so it must hold n rounded up to 8.
    for (uint32_t i = n; i < ((n + 7u) & ~7u); ++i)
        lin[16 + i] = 0.0f;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 zero = _mm256_setzero_ps();
    for (uint32_t i = 0; i < n; i += 8) {
        const float* base = lin + 16 + i;
        __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        // Covers taps 0..14 for all four phases. Phase 3 has only these 15, since 63 taps split by
        // fours give 16, 16, 16 and 15, so tap 15 below is added for phases 0..2 only.
        for (int j = 0; j < 15; ++j) {
            const __m256 v = _mm256_loadu_ps(base - j);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[j][0])));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[j][1])));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[j][2])));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[j][3])));
        }
        const __m256 v = _mm256_loadu_ps(base - 15);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[15][0])));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[15][1])));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(v, _mm256_load_ps(spread8.spread[15][2])));
        __m256 m;
        if (phase3_only) {
            m = _mm256_and_ps(a3, abs_mask);
        } else {
            m = _mm256_max_ps(zero, _mm256_and_ps(a0, abs_mask));
            m = _mm256_max_ps(m, _mm256_and_ps(a1, abs_mask));
            m = _mm256_max_ps(m, _mm256_and_ps(a2, abs_mask));
            m = _mm256_max_ps(m, _mm256_and_ps(a3, abs_mask));
        }
        _mm256_storeu_ps(peaks + i, m);
    }
    // Keeps the last 32 inputs, the ring's whole size; for n above 32 only the tail matters.
    // Writing at pos + k puts each sample in the slot its running index maps to.
    for (uint32_t k = n > 32u ? n - 32u : 0u; k < n; ++k)
        h->history[(pos + k) & 31u] = x[k];
    // Wraparound of the uint32_t is harmless: 2^32 is a multiple of 32, so the & 31 mask stays
    // continuous across it.
    h->position = pos + n;
}

// Two channels' runs in one loop: each coefficient column is loaded once for both, and the eight
// accumulators (four phases of each channel) are independent chains that keep the adders busy.
// Every lane still forms its sum exactly as `interpolate_run_avx2` does.
__attribute__((target("avx2"))) void interpolate_run_pair_avx2(truepeak_history* ha, truepeak_history* hb,
                                                               const float* xa, const float* xb, uint32_t n,
                                                               float* peaks_a, float* peaks_b,
                                                               bool phase3_only) {
    // Each channel gets the same line layout as in `interpolate_run_avx2`: slot 0 unused, 15
    // history samples, the run, then zero padding to a multiple of 8.
    alignas(32) float lin_a[16 + RUN_MAX + 8];
    alignas(32) float lin_b[16 + RUN_MAX + 8];
    const uint32_t pos_a = ha->position;
    const uint32_t pos_b = hb->position;
    lin_a[0] = 0.0f;
    lin_b[0] = 0.0f;
    for (uint32_t k = 0; k < 15; ++k) {
        lin_a[1 + k] = ha->history[(pos_a - 15u + k) & 31u];
        lin_b[1 + k] = hb->history[(pos_b - 15u + k) & 31u];
    }
    for (uint32_t i = 0; i < n; ++i) {
        lin_a[16 + i] = xa[i];
        lin_b[16 + i] = xb[i];
    }
    for (uint32_t i = n; i < ((n + 7u) & ~7u); ++i) {
        lin_a[16 + i] = 0.0f;
        lin_b[16 + i] = 0.0f;
    }
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 zero = _mm256_setzero_ps();
    for (uint32_t i = 0; i < n; i += 8) {
        const float* base_a = lin_a + 16 + i;
        const float* base_b = lin_b + 16 + i;
        __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        __m256 b0 = zero, b1 = zero, b2 = zero, b3 = zero;
        for (int j = 0; j < 15; ++j) {
            const __m256 va = _mm256_loadu_ps(base_a - j);
            const __m256 vb = _mm256_loadu_ps(base_b - j);
            __m256 c = _mm256_load_ps(spread8.spread[j][0]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(va, c));
            b0 = _mm256_add_ps(b0, _mm256_mul_ps(vb, c));
            c = _mm256_load_ps(spread8.spread[j][1]);
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(va, c));
            b1 = _mm256_add_ps(b1, _mm256_mul_ps(vb, c));
            c = _mm256_load_ps(spread8.spread[j][2]);
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(va, c));
            b2 = _mm256_add_ps(b2, _mm256_mul_ps(vb, c));
            c = _mm256_load_ps(spread8.spread[j][3]);
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(va, c));
            b3 = _mm256_add_ps(b3, _mm256_mul_ps(vb, c));
        }
        const __m256 va = _mm256_loadu_ps(base_a - 15);
        const __m256 vb = _mm256_loadu_ps(base_b - 15);
        __m256 c = _mm256_load_ps(spread8.spread[15][0]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(va, c));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(vb, c));
        c = _mm256_load_ps(spread8.spread[15][1]);
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(va, c));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(vb, c));
        c = _mm256_load_ps(spread8.spread[15][2]);
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(va, c));
        b2 = _mm256_add_ps(b2, _mm256_mul_ps(vb, c));
        __m256 ma, mb;
        if (phase3_only) {
            ma = _mm256_and_ps(a3, abs_mask);
            mb = _mm256_and_ps(b3, abs_mask);
        } else {
            ma = _mm256_max_ps(zero, _mm256_and_ps(a0, abs_mask));
            mb = _mm256_max_ps(zero, _mm256_and_ps(b0, abs_mask));
            ma = _mm256_max_ps(ma, _mm256_and_ps(a1, abs_mask));
            mb = _mm256_max_ps(mb, _mm256_and_ps(b1, abs_mask));
            ma = _mm256_max_ps(ma, _mm256_and_ps(a2, abs_mask));
            mb = _mm256_max_ps(mb, _mm256_and_ps(b2, abs_mask));
            ma = _mm256_max_ps(ma, _mm256_and_ps(a3, abs_mask));
            mb = _mm256_max_ps(mb, _mm256_and_ps(b3, abs_mask));
        }
        _mm256_storeu_ps(peaks_a + i, ma);
        _mm256_storeu_ps(peaks_b + i, mb);
    }
    for (uint32_t k = n > 32u ? n - 32u : 0u; k < n; ++k) {
        ha->history[(pos_a + k) & 31u] = xa[k];
        hb->history[(pos_b + k) & 31u] = xb[k];
    }
    ha->position = pos_a + n;
    hb->position = pos_b + n;
}
#endif
} // namespace truepeak_detail

namespace {
// Short table, phase-major. Row p holds tap_counts[p] coefficients of the 63-tap prototype, taken
// every fourth from k = p, with zeros after them.
float table[TRUEPEAK_PHASES][TRUEPEAK_TAPS];
// 16, 16, 16 and 15 once built.
int32_t tap_counts[TRUEPEAK_PHASES];
// One wide row per point, 32 taps each, filled by `build_wide`.
float wide[TRUEPEAK_PHASES][TRUEPEAK_WIDE_TAPS];
// 0 until `truepeak_build_table` has filled every table, then 1.
int32_t built;

// ITU-R BS.1770-4 Annex 2: the 48-tap interpolating filter of the true-peak meter, phase by phase
// (output 4m + p = sum over k of meter[p][k] x x[m - k]). Every tap is a multiple of 2^-13, exact
// in f32.
constexpr float meter[TRUEPEAK_PHASES][TRUEPEAK_METER_TAPS] = {
    {0.0017089843750f, 0.0109863281250f, -0.0196533203125f, 0.0332031250000f, -0.0594482421875f,
     0.1373291015625f, 0.9721679687500f, -0.1022949218750f, 0.0476074218750f, -0.0266113281250f,
     0.0148925781250f, -0.0083007812500f},
    {-0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f, -0.1665039062500f,
     0.4650878906250f, 0.7797851562500f, -0.2003173828125f, 0.1015625000000f, -0.0582275390625f,
     0.0330810546875f, -0.0189208984375f},
    {-0.0189208984375f, 0.0330810546875f, -0.0582275390625f, 0.1015625000000f, -0.2003173828125f,
     0.7797851562500f, 0.4650878906250f, -0.1665039062500f, 0.0891113281250f, -0.0517578125000f,
     0.0292968750000f, -0.0291748046875f},
    {-0.0083007812500f, 0.0148925781250f, -0.0266113281250f, 0.0476074218750f, -0.1022949218750f,
     0.9721679687500f, 0.1373291015625f, -0.0594482421875f, 0.0332031250000f, -0.0196533203125f,
     0.0109863281250f, 0.0017089843750f},
};

// The wide reconstruction: row r weighs x[t - j] by sinc(c_r - j), j = 0..31, under a Kaiser window
// (beta 8) reaching 16.5 samples either side of the point, for the points c_r = 16.25, 15.75, 15.5
// and 15.25 samples behind the sample fed. Each row is normalised to a DC gain of 1 (f32 taps divided
// by the sum of the unrounded ones), as the short table is.
void build_wide() {
    constexpr double pi = 3.14159265358979323846;
    constexpr double beta = 8.0;
    constexpr double reach = 16.5;
    // Dividing by I0(beta) makes the window 1 where a is 0; it falls toward the reach.
    const double norm = bessel_i0(beta);
    for (int r = 0; r < TRUEPEAK_PHASES; ++r) {
        double h[TRUEPEAK_WIDE_TAPS];
        double sum = 0.0;
        for (int j = 0; j < TRUEPEAK_WIDE_TAPS; ++j) {
            // With the points given above, a is never a whole number, so sin(πa)/(πa) needs no
            // zero case. |a| never exceeds 16.25, below the 16.5 reach, so the square root stays
            // real.
            const double a = truepeak_wide_points[r] - j;
            const double s = std::sin(pi * a) / (pi * a);
            const double q = a / reach;
            h[j] = s * bessel_i0(beta * std::sqrt(1.0 - q * q)) / norm;
            sum += h[j];
        }
        for (int j = 0; j < TRUEPEAK_WIDE_TAPS; ++j)
            wide[r][j] = static_cast<float>(static_cast<double>(static_cast<float>(h[j])) / sum);
    }
}
} // namespace

// Power series of I0: term k is (x²/4)^k/(k!)², built from the previous term by × q / k² and
// summed until a term falls to 1e-12 of the sum. For x = 0, q is 0, the first term is 0 and the
// result is 1.
double bessel_i0(double x) {
    const double q = x * x * 0.25;
    double sum = 1.0;
    double term = 1.0;
    double k = 1.0;
    do {
        term = term * q / (k * k);
        k = k + 1.0;
        sum = sum + term;
    } while (term > sum * 1e-12);
    return sum;
}

// Fills every coefficient table of the process once; later calls return at the flag. The prototype
// is sinc(t/4) for t = −31..31 under a Kaiser window of beta 9 that ends at ±31, split into four
// phases.
void truepeak_build_table() {
    if (built) return;
    constexpr int taps = 63;
    constexpr double pi = 3.14159265358979323846;
    const double d = bessel_i0(9.0);
    double h[taps];
    for (int k = 0; k < taps; ++k) {
        const double t = k - 31;
        const double x = t * 0.25;
        // t = 0 is the only point where x is 0, and the limit 1 replaces 0/0 there.
        const double s = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        const double r = t / 31.0;
        // r stays within −1..1 because |t| ≤ 31, so the square root is real. At the ends the
        // window weight is 1/I0(9).
        const double w = bessel_i0(9.0 * std::sqrt(1.0 - r * r)) / d;
        h[k] = w * s;
    }
    for (int p = 0; p < TRUEPEAK_PHASES; ++p) {
        // Each tap is stored as f32 first; the normalisation divides the stored value by the sum of
        // the unrounded taps, so every phase passes DC with gain 1.
        double sum = 0.0;
        int count = 0;
        // Phase p takes k = p, p + 4, ... below 63: 16 taps for p = 0..2 and 15 for p = 3 (k =
        // 3..59).
        for (int k = p; k < taps; k += 4) {
            table[p][count] = static_cast<float>(h[k]);
            sum += h[k];
            ++count;
        }
        tap_counts[p] = count;
        for (int j = 0; j < count; ++j)
            table[p][j] = static_cast<float>(static_cast<double>(table[p][j]) / sum);
        for (int j = count; j < TRUEPEAK_TAPS; ++j)
            table[p][j] = 0.0f;
    }
    build_wide();
    // The lane copies let one 256-bit aligned load give a coefficient in all eight lanes, each
    // lane being a different output sample.
    for (int j = 0; j < TRUEPEAK_WIDE_TAPS; ++j)
        for (int p = 0; p < TRUEPEAK_PHASES; ++p)
            for (int lane = 0; lane < 8; ++lane)
                truepeak_detail::wide8.spread[j][p][lane] = wide[p][j];
    for (int j = 0; j < TRUEPEAK_METER_TAPS; ++j)
        for (int p = 0; p < TRUEPEAK_PHASES; ++p)
            for (int lane = 0; lane < 8; ++lane)
                truepeak_detail::meter8.spread[j][p][lane] = meter[p][j];
    for (int j = 0; j < TRUEPEAK_TAPS; ++j)
        for (int p = 0; p < TRUEPEAK_PHASES; ++p)
            truepeak_detail::columns.columns[j][p] = table[p][j];
    for (int j = 0; j < TRUEPEAK_TAPS; ++j)
        for (int p = 0; p < TRUEPEAK_PHASES; ++p)
            for (int lane = 0; lane < 4; ++lane)
                truepeak_detail::spread.spread[j][p][lane] = table[p][j];
    for (int j = 0; j < TRUEPEAK_TAPS; ++j)
        for (int p = 0; p < TRUEPEAK_PHASES; ++p)
            for (int lane = 0; lane < 8; ++lane)
                truepeak_detail::spread8.spread[j][p][lane] = table[p][j];
#if LODRIN_ENGINE_SSE2
    // GCC and Clang builtins: the CPU is queried once here and the answer kept in `use_avx2`.
    __builtin_cpu_init();
    truepeak_detail::use_avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
    // Set only after every table is written, so `truepeak_table_built` turns true only for
    // complete tables.
    built = 1;
}

// Phase-major short table; row p is zero past `truepeak_tap_counts()[p]`.
const float (*truepeak_coefficients())[TRUEPEAK_TAPS] {
    return table;
}

const int32_t* truepeak_tap_counts() {
    return tap_counts;
}

bool truepeak_table_built() {
    return built != 0;
}

// Wide rows as built. The BS.1770 table below is constant and needs no build.
const float (*truepeak_wide_coefficients())[TRUEPEAK_WIDE_TAPS] {
    return wide;
}

const float (*truepeak_meter_coefficients())[TRUEPEAK_METER_TAPS] {
    return meter;
}

// One sum of `taps` coefficients over the history, starting `back` samples behind position `pos`:
// f32 products added in tap order from 0.
static inline float history_sum(const truepeak_history* h, uint32_t pos, uint32_t back, const float* c,
                                int32_t taps) {
    // pos is the slot just written. The taps reach back + taps − 1 samples behind it, which must
    // stay under 32: the wide sums use back 0 with 32 taps, the meter sums back 2 with 12.
    float acc = 0.0f;
    for (int32_t j = 0; j < taps; ++j)
        acc += h->history[(pos - back - static_cast<uint32_t>(j)) & 31u] * c[j];
    return acc;
}

// Returns max(|v|, running). A NaN v is returned as is, because the comparison is false for it.
static inline float fold_abs(float v, float running) {
    const float a = std::fabs(v);
    return a < running ? running : a;
}

// The wide reconstruction's six points around the interval [t - 16, t - 15], in time order: row 0,
// the sample t - 16, rows 1..3, the sample t - 15. The four inner points are refined by the vertex
// of the parabola through each and its two neighbours (see `truepeak_vertex`).
float truepeak_detect(truepeak_history* h, float x) {
    // The new sample is written first, so every sum below ends on it.
    const uint32_t pos = h->position;
    h->history[pos & 31u] = x;
    // Starts from the sample 7 behind. The meter rows, shifted 2 back, interpolate between the
    // samples 8 and 7 behind.
    float m = fold_abs(h->history[(pos - 7u) & 31u], 0.0f);
    for (int p = 0; p < TRUEPEAK_PHASES; ++p)
        m = fold_abs(history_sum(h, pos, 2, meter[p], TRUEPEAK_METER_TAPS), m);
    float pt[6];
    pt[0] = history_sum(h, pos, 0, wide[0], TRUEPEAK_WIDE_TAPS);
    pt[1] = h->history[(pos - 16u) & 31u];
    for (int r = 1; r < TRUEPEAK_PHASES; ++r)
        pt[r + 1] = history_sum(h, pos, 0, wide[r], TRUEPEAK_WIDE_TAPS);
    pt[5] = h->history[(pos - 15u) & 31u];
    m = fold_abs(pt[0], m);
    for (int k = 1; k < 5; ++k)
        m = fold_abs(truepeak_vertex(pt[k - 1], pt[k], pt[k + 1]), m);
    m = fold_abs(pt[5], m);
    // Advanced last, after every read relative to pos.
    h->position = pos + 1u;
    return m;
}

// Meter value for one sample: the four BS.1770 rows ending on it and the sample 6 behind, which
// lies inside the interval they interpolate. Unlike `truepeak_detect`, it has no wide points.
float truepeak_meter(truepeak_history* h, float x) {
    const uint32_t pos = h->position;
    h->history[pos & 31u] = x;
    float m = 0.0f;
    for (int p = 0; p < TRUEPEAK_PHASES; ++p)
        m = fold_abs(history_sum(h, pos, 0, meter[p], TRUEPEAK_METER_TAPS), m);
    m = fold_abs(h->history[(pos - 6u) & 31u], m);
    h->position = pos + 1u;
    return m;
}

// Clears the 32-slot ring and the position, so the next sums read silence behind the first sample.
void truepeak_reset(truepeak_history* h) {
    for (float& v : h->history)
        v = 0.0f;
    h->position = 0;
}

#if LODRIN_ENGINE_SSE2

// Four short-table phase values for one sample.
void truepeak_interpolate(truepeak_history* h, float x, float out[TRUEPEAK_PHASES]) {
    _mm_storeu_ps(out, truepeak_detail::interpolate(h, x));
}

// Largest magnitude of the four phases for one sample.
float truepeak_process(truepeak_history* h, float x) {
    return truepeak_detail::peak_of(truepeak_detail::interpolate(h, x));
}

#else

// Scalar path: phase p sums tap_counts[p] taps ending on the new sample, reaching up to 15 behind
// it, with each product added in tap order.
void truepeak_interpolate(truepeak_history* h, float x, float out[TRUEPEAK_PHASES]) {
    const uint32_t pos = h->position;
    h->history[pos & 31u] = x;
    for (int p = 0; p < TRUEPEAK_PHASES; ++p) {
        float acc = 0.0f;
        for (int j = 0; j < tap_counts[p]; ++j)
            acc += h->history[(pos - static_cast<uint32_t>(j)) & 31u] * table[p][j];
        out[p] = acc;
    }
    h->position = pos + 1u;
}

// Largest magnitude of the four phases, folded in phase order.
float truepeak_process(truepeak_history* h, float x) {
    float o[TRUEPEAK_PHASES];
    truepeak_interpolate(h, x, o);
    float m = 0.0f;
    for (float v : o)
        m = std::fabs(v) < m ? m : std::fabs(v);
    return m;
}

#endif
