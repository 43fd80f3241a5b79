// Guards against the block forms of the true-peak detector (four or eight samples per SIMD lane, one
// or two channels per call) drifting from the one-sample detector: every value must be bit for bit
// the same, across run lengths, history wraps and the whole-sample-phase mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "engine_simd.h"
#include "true_peak.h"
#include "true_peak_inline.h"

// The block forms exist only where the engine takes its SIMD paths; the portable tree runs the
// one-sample detector throughout.
#if LODRIN_ENGINE_SSE2

namespace {

using run_fn = void (*)(truepeak_history*, const float*, uint32_t, float*, bool);

// Feeds the same noise to the block form on history a and to the one-sample interpolator on
// history b. Both histories are kept across all run lengths, so later runs start mid-history and
// cross its wrap; every peak and the final history must match exactly.
void check(run_fn run, const char* name) {
    // A fixed seed makes any failure reproduce with the same samples.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    // With phase3 the expected peak is the magnitude of phase 3 alone; otherwise it is the largest
    // magnitude of the four phases.
    for (bool phase3 : {false, true}) {
        truepeak_history a{}, b{};
        uint32_t total = 0;
        // Lengths sit on and around multiples of 4 and 8, so the 4-wide and 8-wide lanes each meet
        // full blocks and every leftover count.
        for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 127u, 128u}) {
            std::vector<float> x(n);
            for (float& v : x)
                v = u(rng);
            // 32-byte alignment fits an AVX2 store; the buffer holds RUN_MAX values plus eight
            // spare.
            alignas(32) float peaks[truepeak_detail::RUN_MAX + 8];
            run(&a, x.data(), n, peaks, phase3);
            for (uint32_t i = 0; i < n; ++i) {
                float out[4];
                // The reference advances one sample per call and writes all four phase values.
                truepeak_interpolate(&b, x[i], out);
                float expect = 0.0f;
                if (phase3) {
                    expect = std::fabs(out[3]);
                } else {
                    // A running maximum from 0: the new magnitude replaces expect unless it is
                    // smaller, so out = {0.2, -0.7, 0.5, 0.1} leaves expect at 0.7.
                    for (float o : out)
                        expect = std::fabs(o) < expect ? expect : std::fabs(o);
                }
                // Exact float equality: the block form must round the same way as the one-sample
                // sum, not merely come close.
                ASSERT_EQ(peaks[i], expect)
                    << name << " run " << n << " sample " << i << " phase3 " << phase3;
            }
            total += n;
            // position counts every sample fed so far, e.g. 1 + 2 + 3 = 6 after the third run.
            ASSERT_EQ(a.position, total);
            // Comparing raw bytes makes the stored samples, their order and any unused slots all
            // agree.
            ASSERT_EQ(std::memcmp(a.history, b.history, sizeof(a.history)), 0) << name;
        }
    }
}

} // namespace

TEST(TruePeakRun, SseFormEqualsOneSampleDetector) {
    // Each test builds the table itself so it does not depend on another test having run first.
    truepeak_build_table();
    check(truepeak_detail::interpolate_run_sse2, "sse2");
}

TEST(TruePeakRun, AvxFormEqualsOneSampleDetector) {
    truepeak_build_table();
    // __builtin_cpu_init sets up the processor data that __builtin_cpu_supports reads; without
    // AVX2 the form's instructions could not run, so the test is skipped instead.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
    check(truepeak_detail::interpolate_run_avx2, "avx2");
}

// The two-channel form: each channel's values and history as its own one-sample detector gives.
TEST(TruePeakRun, PairedFormEqualsOneSampleDetectors) {
    truepeak_build_table();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    for (bool phase3 : {false, true}) {
        // a and b go to the paired call, ref_a and ref_b to one-sample detectors fed the same two
        // channels.
        truepeak_history a{}, b{}, ref_a{}, ref_b{};
        for (uint32_t n : {1u, 3u, 8u, 9u, 17u, 32u, 33u, 127u, 128u}) {
            std::vector<float> x(n), y(n);
            for (uint32_t i = 0; i < n; ++i) {
                x[i] = u(rng);
                // Every ninth sample of the second channel (i = 4, 13, 22, …) is exactly zero, so
                // the two channels differ in content; those samples draw nothing from the
                // generator.
                y[i] = i % 9 == 4 ? 0.0f : u(rng);
            }
            alignas(32) float pa[truepeak_detail::RUN_MAX + 8], pb[truepeak_detail::RUN_MAX + 8];
            truepeak_detail::interpolate_run_pair(&a, &b, x.data(), y.data(), n, pa, pb, phase3);
            for (uint32_t i = 0; i < n; ++i) {
                // Each sample checks channel a, then b, each advancing its own reference history
                // once.
                for (auto [h, in, got] : {std::tuple{&ref_a, x[i], pa[i]}, std::tuple{&ref_b, y[i], pb[i]}}) {
                    float out[4];
                    truepeak_interpolate(h, in, out);
                    float expect = 0.0f;
                    if (phase3) {
                        expect = std::fabs(out[3]);
                    } else {
                        for (float o : out)
                            expect = std::fabs(o) < expect ? expect : std::fabs(o);
                    }
                    ASSERT_EQ(got, expect) << "run " << n << " sample " << i << " phase3 " << phase3;
                }
            }
            ASSERT_EQ(a.position, ref_a.position);
            ASSERT_EQ(b.position, ref_b.position);
            ASSERT_EQ(std::memcmp(a.history, ref_a.history, sizeof(a.history)), 0);
            ASSERT_EQ(std::memcmp(b.history, ref_b.history, sizeof(b.history)), 0);
        }
    }
}

// The detector and meter of true-peak detection in their block forms (SSE2, AVX2, two channels) give
// what `truepeak_detect` and `truepeak_meter`, the forms the portable engine runs, give, bit for bit:
// on noise and on sines near Nyquist, where the crest refinement of the detector acts.
TEST(TruePeakRun, DetectorAndMeterBlocksEqualOneSampleForms) {
    truepeak_build_table();
    __builtin_cpu_init();
    // Probed once; forms needing AVX2 are skipped below when it is absent.
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    using one_fn = float (*)(truepeak_history*, float);
    using run_one = void (*)(truepeak_history*, const float*, uint32_t, float*);
    struct form {
        const char* name;
        run_one run;
        one_fn one;
        bool needs_avx2;
    };
    const form forms[] = {
        {"detect sse2", truepeak_detail::detect_run_sse2, truepeak_detect, false},
        {"detect avx2", truepeak_detail::detect_run_avx2, truepeak_detect, true},
        {"meter sse2", truepeak_detail::meter_run_sse2, truepeak_meter, false},
        {"meter avx2", truepeak_detail::meter_run_avx2, truepeak_meter, true},
    };
    for (const form& f : forms) {
        if (f.needs_avx2 && !avx2) continue;
        for (int signal = 0; signal < 2; ++signal) {
            // The generator is reseeded for each form and signal, so every form sees the same
            // noise, and both histories start empty each time.
            std::mt19937 rng(13);
            std::uniform_real_distribution<float> u(-1.5f, 1.5f);
            truepeak_history a{}, ref{};
            uint32_t at = 0;
            for (uint32_t n : {1u, 3u, 4u, 7u, 8u, 9u, 17u, 31u, 32u, 33u, 100u, 127u, 128u}) {
                std::vector<float> x(n);
                // The sine steps 2.9 radians per sample, about 0.46 of the sample rate, with an
                // amplitude drifting slowly between 0.7 and 1.3; at keeps counting across runs, so
                // the wave continues unbroken from block to block.
                for (uint32_t i = 0; i < n; ++i, ++at)
                    x[i] = signal == 0 ? u(rng)
                                       : static_cast<float>(std::sin(2.9 * at + 0.2) * (1.0 + 0.3 * std::sin(0.01 * at)));
                alignas(32) float peaks[truepeak_detail::RUN_MAX + 8];
                // The detect and meter block forms take no phase3 flag.
                f.run(&a, x.data(), n, peaks);
                for (uint32_t i = 0; i < n; ++i)
                    ASSERT_EQ(peaks[i], f.one(&ref, x[i])) << f.name << " run " << n << " sample " << i;
                ASSERT_EQ(a.position, ref.position);
                ASSERT_EQ(std::memcmp(a.history, ref.history, sizeof(a.history)), 0) << f.name;
            }
        }
    }
    // The two-channel forms the limiter calls.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    // The detect and meter pairs each get their own histories, kept across all runs, as do their
    // four one-sample references.
    truepeak_history a{}, b{}, ref_a{}, ref_b{}, c{}, d{}, ref_c{}, ref_d{};
    for (uint32_t n : {1u, 8u, 9u, 33u, 128u}) {
        std::vector<float> x(n), y(n);
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = u(rng);
            y[i] = u(rng);
        }
        alignas(32) float pa[truepeak_detail::RUN_MAX + 8], pb[truepeak_detail::RUN_MAX + 8];
        alignas(32) float pc[truepeak_detail::RUN_MAX + 8], pd[truepeak_detail::RUN_MAX + 8];
        // Both pair forms read the same two channels, so each one-sample form is checked against
        // the same inputs.
        truepeak_detail::detect_run_pair(&a, &b, x.data(), y.data(), n, pa, pb);
        truepeak_detail::meter_run_pair(&c, &d, x.data(), y.data(), n, pc, pd);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(pa[i], truepeak_detect(&ref_a, x[i])) << n << " " << i;
            ASSERT_EQ(pb[i], truepeak_detect(&ref_b, y[i])) << n << " " << i;
            ASSERT_EQ(pc[i], truepeak_meter(&ref_c, x[i])) << n << " " << i;
            ASSERT_EQ(pd[i], truepeak_meter(&ref_d, y[i])) << n << " " << i;
        }
    }
}

#endif
