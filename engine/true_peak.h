// True-peak detection: a process-wide table of 4-phase interpolation coefficients (a 63-tap
// Kaiser-windowed sinc, beta 9, cut off at the input Nyquist frequency on the 4x grid) and a small
// per-channel history. Feeding one sample yields the reconstructed signal at quarter-sample spacing,
// t - 7.75, t - 7.5, t - 7.25 and t - 7 samples behind the sample just fed. Two more tables serve
// the limiter: the 48-tap, 4-phase interpolating filter of ITU-R BS.1770-4 Annex 2 (the output meter,
// and the detector's reading at its short lag) and a wide 32-tap reconstruction for the detector.
//
// Threads: the table is built once on the main thread (by the first `limiter_init` of the process)
// and only read afterwards, from any number of audio threads. A history belongs to one channel of one
// stage and is used on that stage's audio thread only. Nothing here allocates.
#pragma once

#include <cstdint>

inline constexpr int32_t TRUEPEAK_PHASES = 4;
inline constexpr int32_t TRUEPEAK_TAPS = 16;    // taps per phase row (phase 3 uses 15)
inline constexpr int32_t TRUEPEAK_HISTORY = 32; // power of two, masked with 31
inline constexpr int32_t TRUEPEAK_WIDE_TAPS = 32;  // taps per phase of the detector's wide reconstruction
inline constexpr int32_t TRUEPEAK_METER_TAPS = 12; // taps per phase of the output meter's filter

struct truepeak_history {
    float history[TRUEPEAK_HISTORY]; // the last 32 samples fed, at position AND 31
    uint32_t position;               // samples fed since the last reset (free-running)
};

// Modified Bessel function of the first kind, order 0, by its power series (terms until one falls
// below 1e-12 of the sum). Used by the table build. [any-thread]
double bessel_i0(double x);

// Builds the coefficient table unless it is built already (then returns at once). [main-thread]
void truepeak_build_table();

// Read-only views of the table for tests and diagnostics: row p holds the taps of phase p (entries
// beyond tap_counts[p] are 0). Valid for the life of the process once built. [any-thread]
const float (*truepeak_coefficients())[TRUEPEAK_TAPS];
const int32_t* truepeak_tap_counts();
bool truepeak_table_built();

// Zeroes the history and its position. [audio-thread, or main-thread while not processing]
void truepeak_reset(truepeak_history* h);

// Feeds one sample and writes the four phase outputs: each the sum over j of
// history[(position - j) AND 31] x coefficient[p][j], products rounded to f32 and added in f32 in
// the order j = 0, 1, ... starting from 0. [audio-thread]
void truepeak_interpolate(truepeak_history* h, float x, float out[TRUEPEAK_PHASES]);

// `truepeak_interpolate`, then the largest magnitude of the four outputs (never negative).
// [audio-thread]
float truepeak_process(truepeak_history* h, float x);

// Read-only views of the two further tables (valid once built): the wide reconstruction, row p with
// TRUEPEAK_WIDE_TAPS taps, and the meter's filter, row p with TRUEPEAK_METER_TAPS taps. [any-thread]
const float (*truepeak_wide_coefficients())[TRUEPEAK_WIDE_TAPS];
const float (*truepeak_meter_coefficients())[TRUEPEAK_METER_TAPS];

// Where the rows of the wide reconstruction evaluate the signal, in samples behind the one fed.
inline constexpr double truepeak_wide_points[TRUEPEAK_PHASES] = {16.25, 15.75, 15.5, 15.25};

// The magnitude of the crest between three equally spaced points a, b, c of a reconstruction: where
// b is an extremum (b > 0 > a - 2b + c or b < 0 < a - 2b + c) and the vertex of the parabola through
// the three lies within half a spacing of b (|c - a| <= |a - 2b + c|), |b - (c - a)^2 / (8 (a - 2b +
// c))|, else |b|. On a 4x grid it reads a sine up to 0.45 fs within 0.05 dB of its crest, where the
// points alone may miss it by 0.55 dB. All in f32: d = (a + c) - (b + b), e = ((c - a) x (c - a)) /
// (d x 8), b - e. [any-thread]
static inline float truepeak_vertex(float a, float b, float c) {
    const float d = (a + c) - (b + b);
    const float s = c - a;
    const bool extremum = (b > 0.0f && d < 0.0f) || (b < 0.0f && d > 0.0f);
    const float as = s < 0.0f ? -s : s;
    const float ad = d < 0.0f ? -d : d;
    const float mb = b < 0.0f ? -b : b;
    if (!extremum || !(as <= ad)) return mb;
    const float v = b - (s * s) / (d * 8.0f);
    return v < 0.0f ? -v : v;
}

// The detector of true-peak detection. Feeds x and returns the largest magnitude of two readings of
// the signal between samples and the sample t - 7 itself: the four points of the meter's filter (see
// `truepeak_meter`) for the sample fed two calls earlier (t - 7.875 .. t - 7.125), which keep the
// detector's lag of 7 to 8 samples; and the wide reconstruction, a 32-tap Kaiser-windowed sinc that
// passes the band up to near the Nyquist frequency, at t - 16.25, t - 15.75, t - 15.5 and t - 15.25,
// with the samples t - 16 and t - 15, the four points between refined by `truepeak_vertex`: it sees
// content near Nyquist as long reconstructions do, and reads the crests between its points, 8
// samples later. Each sum as in `truepeak_interpolate` (f32 products added in tap order from 0); the
// magnitudes folded as max(|v|, running) from 0 in the order: the sample t - 7, the four meter
// points, row 0, the refined sample t - 16 and rows 1..3, the sample t - 15. [audio-thread]
float truepeak_detect(truepeak_history* h, float x);

// The output meter: feeds x and returns the largest magnitude of the four points of the ITU-R
// BS.1770-4 Annex 2 interpolating filter (48 taps, 4 phases of 12; points at t - 5.875 .. t - 5.125,
// 1/8 sample off the sample instants) and of the sample fed six calls earlier, which opens the
// interval these points lie in, so the reading is never below the sample peak. [audio-thread]
float truepeak_meter(truepeak_history* h, float x);
