// Internal: the per-sample gain-computer step, inlined into the limiter's sample loop and behind
// `gain_computer_tick`. See gain_computer.cpp for the state legend.
#pragma once

#include <cmath>
#include <cstdint>

#include "gain_computer.h"
#include "limiter.h"

namespace gain_computer_detail {

// The tap that leaves the box at the next push: a copy of pad_value while there are any, else the
// oldest value in the ring.
static inline float boxcar_oldest(const float* taps, int32_t index, int32_t length, int32_t capacity,
                                  int32_t pad, float pad_value) {
    if (pad > 0) return pad_value;
    int32_t o = index - length;
    if (o < 0) o += capacity;
    return taps[o];
}

// One running-mean step: the sum is corrected by the difference of the widened values, formed in f64.
static inline float boxcar_push(boxcar* box, float v) {
    const float old = boxcar_oldest(box->taps, box->index, box->length, box->capacity, box->pad, box->pad_value);
    if (box->pad > 0) --box->pad;
    box->sum += static_cast<double>(v) - static_cast<double>(old);
    box->taps[box->index] = v;
    if (++box->index == box->capacity) box->index = 0;
    return static_cast<float>(box->sum / box->length);
}

// The tick in four steps. Only the window, the boxes and the envelope carry state from sample to
// sample; the two transcendental steps depend on their own sample alone, so the limiter can run
// each step over a run of samples and let the independent log10 and exp calls overlap.

// Step 1: window minimum and both running means; returns the smoothed minimum g.
static inline float smooth(gain_computer* gc, float target) {
    // Sliding-window minimum over the current target and the n + 1 before it.
    const uint32_t c = static_cast<uint32_t>(gc->count);
    const uint32_t mask = gc->mask;
    const uint32_t slot = c & mask;
    gc->values[slot] = target;
    while (gc->head != gc->tail && gc->values[gc->slots[(gc->tail - 1u) & mask]] >= target)
        --gc->tail; // an equal value leaves too: among equals the newest stays
    gc->slots[gc->tail & mask] = static_cast<int32_t>(slot);
    ++gc->tail;
    if (static_cast<uint32_t>(gc->slots[gc->head & mask]) == ((c - static_cast<uint32_t>(gc->window)) & mask))
        ++gc->head;
    ++gc->count;
    const float m = gc->values[gc->slots[gc->head & mask]];

    const float a = boxcar_push(&gc->box1, m);
    return boxcar_push(&gc->box2, a);
}

// Step 1 over a run: the same as `smooth` for each target in turn, with the window and box state
// held in locals for the run (the compiler cannot keep them in registers through the record).
static inline void smooth_run(gain_computer* gc, const float* targets, float* out, uint32_t n) {
    const uint32_t mask = gc->mask;
    const uint32_t window = static_cast<uint32_t>(gc->window);
    float* const values = gc->values;
    int32_t* const slots = gc->slots;
    uint32_t head = gc->head, tail = gc->tail;
    uint32_t c = static_cast<uint32_t>(gc->count);
    float* const taps1 = gc->box1.taps;
    float* const taps2 = gc->box2.taps;
    const int32_t len1 = gc->box1.length, len2 = gc->box2.length;
    const int32_t cap1 = gc->box1.capacity, cap2 = gc->box2.capacity;
    const float padv1 = gc->box1.pad_value, padv2 = gc->box2.pad_value;
    int32_t idx1 = gc->box1.index, idx2 = gc->box2.index;
    int32_t pad1 = gc->box1.pad, pad2 = gc->box2.pad;
    double sum1 = gc->box1.sum, sum2 = gc->box2.sum;
    for (uint32_t i = 0; i < n; ++i) {
        const float target = targets[i];
        const uint32_t slot = c & mask;
        values[slot] = target;
        while (head != tail && values[slots[(tail - 1u) & mask]] >= target)
            --tail;
        slots[tail & mask] = static_cast<int32_t>(slot);
        ++tail;
        if (static_cast<uint32_t>(slots[head & mask]) == ((c - window) & mask)) ++head;
        ++c;
        const float m = values[slots[head & mask]];
        const float old1 = boxcar_oldest(taps1, idx1, len1, cap1, pad1, padv1);
        if (pad1 > 0) --pad1;
        sum1 += static_cast<double>(m) - static_cast<double>(old1);
        taps1[idx1] = m;
        if (++idx1 == cap1) idx1 = 0;
        const float a = static_cast<float>(sum1 / len1);
        const float old2 = boxcar_oldest(taps2, idx2, len2, cap2, pad2, padv2);
        if (pad2 > 0) --pad2;
        sum2 += static_cast<double>(a) - static_cast<double>(old2);
        taps2[idx2] = a;
        if (++idx2 == cap2) idx2 = 0;
        out[i] = static_cast<float>(sum2 / len2);
    }
    gc->head = head;
    gc->tail = tail;
    gc->count += n;
    gc->box1.index = idx1;
    gc->box2.index = idx2;
    gc->box1.pad = pad1;
    gc->box2.pad = pad2;
    gc->box1.sum = sum1;
    gc->box2.sum = sum2;
}

// Step 2: reduction in dB, floored at 1e-6 (f32) of gain, about 120 dB.
static inline double reduction_db(float g) {
    if (g < 1.0f) return -20.0 * std::log10(static_cast<double>(g > 1e-6f ? g : 1e-6f));
    return 0.0;
}

// A switch of the release mode hands the reduction applied now to the newly active envelope, which
// releases from there at its own rate. (Resuming the envelope where it stopped when its mode was last
// on made the gain jump by whatever the two differed, many dB within one sample.) The applied
// reduction is slow + fast in the adaptive mode and held in the plain one (each tick's total, which
// is at least r). The slow envelope follows r in both modes, so the adaptive release takes over with
// the slow part it would have had, limited to the reduction applied, and the rest as the fast part.
static inline void release_handover(gain_computer* gc, uint8_t adaptive) {
    if (adaptive) {
        if (gc->slow_db > gc->held_db) gc->slow_db = gc->held_db;
        gc->fast_db = gc->held_db - gc->slow_db;
    } else {
        gc->held_db = gc->slow_db + gc->fast_db;
    }
    gc->envelope_adaptive = adaptive;
}

// Step 3: the release envelope; returns max(r, total), the reduction to apply.
static inline double envelope(const limiter_state* stage, gain_computer* gc, double r) {
    const uint8_t adaptive = stage->adaptive ? 1 : 0;
    if (adaptive != gc->envelope_adaptive) release_handover(gc, adaptive);
    double total;
    const double k = r > gc->slow_db ? stage->slow_attack_coeff : stage->slow_release_coeff;
    gc->slow_db += (r - gc->slow_db) * k;
    if (adaptive) {
        const double diff = r - gc->slow_db;
        const double excess = diff > 0.0 ? diff : 0.0;
        if (excess > gc->fast_db) {
            gc->fast_db = excess;
            gc->hold_left = stage->hold_samples;
            total = gc->slow_db + excess;
        } else if (gc->hold_left > 0) {
            --gc->hold_left;
            total = gc->slow_db + gc->fast_db;
        } else {
            gc->fast_db += (excess - gc->fast_db) * stage->peak_release_coeff;
            total = gc->slow_db + gc->fast_db;
        }
    } else {
        if (r > gc->held_db) {
            gc->held_db = r;
            gc->hold_left = stage->hold_samples;
            total = r;
        } else if (gc->hold_left > 0) {
            --gc->hold_left;
            total = gc->held_db;
        } else {
            gc->held_db += (r - gc->held_db) * stage->peak_release_coeff;
            total = gc->held_db;
        }
    }
    return r > total ? r : total;
}

// Step 4: linear gain 10^(-reduction / 20) as exp(-reduction ln(10) / 20). exp(-0) is exactly 1, so
// the call is skipped for no reduction.
static inline double gain_of(double reduction) {
    if (reduction == 0.0) return 1.0;
    return std::exp(-reduction * 0.11512925464970229);
}

static inline double tick(const limiter_state* stage, gain_computer* gc, float target) {
    return gain_of(envelope(stage, gc, reduction_db(smooth(gc, target))));
}

} // namespace gain_computer_detail
