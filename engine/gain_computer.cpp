// Gain computer of one limiter channel. Runs once per sample per channel on the audio thread inside
// `limiter_process_stereo`; memory is touched only by the init and free calls (main thread).
//
// State legend:
//   values/slots/head/tail  a monotonic deque over the last `window` targets: from front to back the
//                           referenced values strictly increase, so the front is the window minimum;
//                           each sample enters and leaves once, O(1) amortised.
//   box1, box2              two running means in series: a step in the minimum becomes a trapezoid-
//                           weighted ramp of box1.length + box2.length samples. Each keeps its taps
//                           in a ring of its capacity, the oldest taps in use possibly as a count of
//                           copies of one value, so a change of length moves boundaries only.
//   slow_db, fast_db        adaptive release: a slow envelope of the reduction (r) and a fast one of
//                           the excess above it, which holds and then releases.
//   held_db                 plain release: the held reduction, released with one time constant.
//   envelope_adaptive       the mode the envelopes last ran in; a switch hands the applied reduction
//                           to the other mode's envelope (see release_handover).
#include "gain_computer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gain_computer_inline.h"
#include "limiter.h"

int32_t boxcar_init(boxcar* box, int32_t n, float value) {
    const int32_t cap = n > 1 ? n : 1;
    box->taps = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(cap)));
    if (!box->taps) return 0;
    box->capacity = cap;
    box->length = cap;
    boxcar_fill(box, value);
    return 1;
}

void boxcar_free(boxcar* box) {
    std::free(box->taps);
    std::memset(box, 0, sizeof(*box));
}

void boxcar_fill(boxcar* box, float value) {
    for (int32_t i = 0; i < box->capacity; ++i)
        box->taps[i] = value;
    box->index = 0;
    box->pad = 0;
    box->pad_value = value;
    box->sum = static_cast<double>(box->length) * static_cast<double>(value);
}

// Ring entry of the oldest value in use that the ring holds (the first after the copies).
static int32_t boxcar_ring_start(const boxcar* box) {
    int32_t o = box->index - (box->length - box->pad);
    if (o < 0) o += box->capacity;
    return o;
}

float boxcar_tap(const boxcar* box, int32_t k) {
    if (k < box->pad) return box->pad_value;
    int32_t o = boxcar_ring_start(box) + (k - box->pad);
    if (o >= box->capacity) o -= box->capacity;
    return box->taps[o];
}

// A change of length keeps the newest taps in their order: a shorter box drops its oldest taps, a
// longer one repeats its oldest tap in front of them. Every tap thus stays a value that really passed
// through the box, no older than the new length reaches back, and the ramp under way goes on from
// where it was (see gain_computer_set_smoothing for why that holds the ceiling). A steady level
// continues exactly.
//
// The sum follows by adding or subtracting what enters or leaves, never by a pass over the taps, so
// the cost is independent of the length: the repeated taps are a count (pad) of copies of one value,
// and each value the ring holds is subtracted at most once, when a shorter length drops it, having
// been added once when it was pushed. The gains the limiter feeds the boxes are f32 values between
// 2^-20 and 1 (its input bound, LIMITER_REACH, keeps every target above 2^-19), so for lengths up to
// 2^10 (960 at 192 kHz and 10 ms) every partial sum is a multiple of 2^-43 below 2^10, exact in f64:
// the sum is then bit for bit the fresh sum over the taps in use. Longer boxes may differ from it in
// the last bits.
void boxcar_set_length(boxcar* box, int32_t m) {
    if (m < 1) m = 1;
    if (m > box->capacity) m = box->capacity;
    const int32_t len = box->length;
    if (m == len) return;
    if (m > len) {
        if (box->pad == 0) box->pad_value = box->taps[boxcar_ring_start(box)];
        box->pad += m - len;
        box->sum += static_cast<double>(box->pad_value) * static_cast<double>(m - len);
    } else {
        // Copies first (they are the oldest), then the oldest values of the ring.
        int32_t o = boxcar_ring_start(box);
        int32_t drop = len - m;
        const int32_t copies = drop < box->pad ? drop : box->pad;
        if (copies > 0) {
            box->pad -= copies;
            box->sum -= static_cast<double>(box->pad_value) * static_cast<double>(copies);
            drop -= copies;
        }
        double sum = box->sum;
        for (int32_t i = 0; i < drop; ++i) {
            sum -= static_cast<double>(box->taps[o]);
            if (++o == box->capacity) o = 0;
        }
        box->sum = sum;
    }
    box->length = m;
}

bool boxcar_same_state(const boxcar* a, const boxcar* b) {
    if (a->length != b->length || a->index != b->index || a->pad != b->pad || a->capacity != b->capacity ||
        std::memcmp(&a->sum, &b->sum, sizeof(double)) != 0)
        return false;
    if (a->pad > 0 && std::memcmp(&a->pad_value, &b->pad_value, sizeof(float)) != 0) return false;
    // The values in the ring, as up to two runs.
    const int32_t start = boxcar_ring_start(a);
    const int32_t real = a->length - a->pad;
    const int32_t first = real < a->capacity - start ? real : a->capacity - start;
    return std::memcmp(a->taps + start, b->taps + start, sizeof(float) * static_cast<size_t>(first)) == 0 &&
           std::memcmp(a->taps, b->taps, sizeof(float) * static_cast<size_t>(real - first)) == 0;
}

void boxcar_copy_state(const boxcar* from, boxcar* to) {
    const int32_t start = boxcar_ring_start(from);
    const int32_t real = from->length - from->pad;
    const int32_t first = real < from->capacity - start ? real : from->capacity - start;
    std::memcpy(to->taps + start, from->taps + start, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(to->taps, from->taps, sizeof(float) * static_cast<size_t>(real - first));
    to->length = from->length;
    to->index = from->index;
    to->pad = from->pad;
    to->pad_value = from->pad_value;
    to->sum = from->sum;
}

int32_t gain_computer_init(gain_computer* gc, int32_t n) {
    std::memset(gc, 0, sizeof(*gc));
    // The minimum spans the lookahead plus two samples. The sample that leaves the n + 8 delay line
    // at tick t was seen by the detector's whole-sample phase (7 samples late) at tick t - n - 1, so
    // the window t - n - 1 .. t must include that tick; with one sample less, the newest minimum
    // misses the very sample it gains, and with a short ramp and a fast release a lone peak gets out
    // above the ceiling.
    gc->window = n + 2 > 1 ? n + 2 : 1;
    int32_t cap = 1;
    while (cap < gc->window + 1)
        cap *= 2;
    gc->capacity = cap;
    gc->mask = static_cast<uint32_t>(cap - 1);
    gc->values = static_cast<float*>(std::calloc(static_cast<size_t>(cap), sizeof(float)));
    if (!gc->values) return 0;
    gc->slots = static_cast<int32_t*>(std::calloc(static_cast<size_t>(cap), sizeof(int32_t)));
    if (!gc->slots) return 0;
    if (!boxcar_init(&gc->box1, n, 1.0f)) return 0;
    if (!boxcar_init(&gc->box2, n, 1.0f)) return 0;
    gain_computer_set_smoothing(gc, n, 1.0);
    truepeak_reset(&gc->detector_history);
    truepeak_reset(&gc->output_history);
    return 1;
}

void gain_computer_free(gain_computer* gc) {
    std::free(gc->values);
    std::free(gc->slots);
    boxcar_free(&gc->box1);
    boxcar_free(&gc->box2);
    std::memset(gc, 0, sizeof(*gc));
}

void gain_computer_reset(gain_computer* gc) {
    gc->head = 0;
    gc->tail = 0;
    gc->count = 0;
    boxcar_fill(&gc->box1, 1.0f);
    boxcar_fill(&gc->box2, 1.0f);
    truepeak_reset(&gc->detector_history);
    truepeak_reset(&gc->output_history);
    gc->slow_db = 0.0;
    gc->fast_db = 0.0;
    gc->held_db = 0.0;
    gc->hold_left = 0;
}

// Why a ramp may change length at any sample without letting a peak through. The sample that leaves
// the delay line at tick t was seen by the detector at ticks t - n - 1 (the sample) and t - n (the
// points after it), and every window minimum taken at ticks t - n .. t covers both (the window spans
// n + 2 ticks). box2 averages box1 outputs of the last box2.length ticks, each of which averaged the
// minima of the last box1.length ticks (box1's length at that tick); with the newest taps kept across
// a change, that stays true through any sequence of lengths. box1 <= n / 2 and box2 <= n - n / 2 at
// every length this sets, so the gain at tick t is always a weighted mean of minima taken at ticks
// t - n + 2 .. t, none above what the leaving sample needs. (Refilling with the mean instead spread
// old, higher values over the new length and threw the ramp back: a peak already in the delay line
// then met a gain that had not come down.)
void gain_computer_set_smoothing(gain_computer* gc, int32_t n, double fraction) {
    int32_t s = static_cast<int32_t>(std::trunc(n * fraction + 0.5));
    if (s < 2) s = 2;
    if (s > n) s = n;
    const int32_t half = s / 2;
    boxcar_set_length(&gc->box1, half > 1 ? half : 1);
    boxcar_set_length(&gc->box2, s - half > 1 ? s - half : 1);
}

double gain_computer_tick(const limiter_state* stage, gain_computer* gc, float target) {
    return gain_computer_detail::tick(stage, gc, target);
}
