// Guards against the limiter's block processing (chunks, SIMD lanes, steps run over a chunk, skipped
// glide, shared log10/exp results, one gain-computer run shared by channels that stay alike) drifting
// from the per-sample algorithm: a plain one-sample-at-a-time form built from the engine's single-
// sample primitives must give the same output, meters and gain-computer state, bit for bit, under
// changing settings, switches, block sizes and mono blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "gain_computer.h"
#include "gain_computer_inline.h"
#include "limiter.h"
#include "true_peak.h"

namespace {

float max_new(float v, float running) {
    return v < running ? running : v;
}
float min_new(float v, float running) {
    return running < v ? running : v;
}

// The per-sample algorithm, one sample at a time, on a record prepared by the engine's own setters;
// `tick(gc, target)` is the gain computer's step.
template <typename Tick>
void reference_process_with(limiter_state* s, float* left, float* right, uint32_t frames, Tick&& tick) {
    const bool active = s->bypass || s->delta || s->unity || s->fade_bypass > 0.0001 ||
                        s->fade_delta > 0.0001 || s->fade_unity > 0.0001;
    const float lk = static_cast<float>(s->link);
    float lowest = 1.0f, in = 0, det = 0, det_l = 0, det_r = 0, out = 0, otp = 0, otp_l = 0, otp_r = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        for (int k = 0; k < 4; ++k)
            s->smoothed[k] += (s->target[k] - s->smoothed[k]) * s->smooth_coeff;
        s->ceiling_smoothed += (s->ceiling_target - s->ceiling_smoothed) * s->smooth_coeff;
        const double product = s->smoothed[1] * s->smoothed[2];
        const float ig = static_cast<float>(s->smoothed[0]);
        const float thr = static_cast<float>(product > s->ceiling_smoothed
                                                 ? s->smoothed[1] * (s->ceiling_smoothed / product)
                                                 : s->smoothed[1]);
        const float inl = left[i], inr = right[i];
        // Input beyond the reduction's reach is bounded to it.
        const float reach = thr * LIMITER_REACH;
        float xl = ig * inl, xr = ig * inr;
        for (float* v : {&xl, &xr})
            *v = std::clamp(*v, -reach, reach);
        in = max_new(std::fabs(xr), max_new(std::fabs(xl), in));
        float pl, pr;
        if (s->true_peak) {
            pl = truepeak_detect(&s->gc_l.detector_history, xl);
            pr = truepeak_detect(&s->gc_r.detector_history, xr);
        } else {
            float o[4];
            truepeak_interpolate(&s->gc_l.detector_history, xl, o);
            pl = std::fabs(o[3]);
            truepeak_interpolate(&s->gc_r.detector_history, xr, o);
            pr = std::fabs(o[3]);
        }
        det = max_new(pr, max_new(pl, det));
        det_l = max_new(pl, det_l);
        det_r = max_new(pr, det_r);
        const float gl = pl > thr ? thr / pl : 1.0f, gr = pr > thr ? thr / pr : 1.0f;
        const float gm = gr < gl ? gr : gl;
        const double Gl = tick(&s->gc_l, (gm - gl) * lk + gl);
        const double Gr = tick(&s->gc_r, (gm - gr) * lk + gr);
        const int w = s->write_pos;
        const float dl = s->delay_in_l[w], dr = s->delay_in_r[w], yl = s->delay_dry_l[w],
                    yr = s->delay_dry_r[w];
        s->delay_in_l[w] = xl;
        s->delay_in_r[w] = xr;
        s->delay_dry_l[w] = inl;
        s->delay_dry_r[w] = inr;
        s->write_pos = w + 1 == s->delay_length ? 0 : w + 1;
        // The makeup of the moment n samples ago, when the leaving sample was planned; the ring keeps
        // the lesser of two consecutive moments.
        const int rd = (w + 8) % s->delay_length;
        const float mk = s->delay_makeup[rd];
        const float mk_now = static_cast<float>(s->smoothed[2]);
        s->delay_makeup[w] = std::min(mk_now, s->makeup_prev);
        s->makeup_prev = mk_now;
        const float wl = static_cast<float>(Gl) * dl * mk, wr = static_cast<float>(Gr) * dr * mk;
        float g = static_cast<float>(Gr < Gl ? Gr : Gl);
        float ol = wl, orr = wr;
        const double m = s->smoothed[3];
        if (m < 0.9999) {
            ol = static_cast<float>(static_cast<double>(wl - yl) * m + yl);
            orr = static_cast<float>(static_cast<double>(wr - yr) * m + yr);
            g = static_cast<float>((static_cast<double>(g) - 1.0) * m + 1.0);
        }
        if (active) {
            s->fade_bypass += ((s->bypass ? 1.0 : 0.0) - s->fade_bypass) * s->fade_coeff;
            s->fade_delta += ((s->delta ? 1.0 : 0.0) - s->fade_delta) * s->fade_coeff;
            s->fade_unity += ((s->unity ? 1.0 : 0.0) - s->fade_unity) * s->fade_coeff;
            if (s->fade_delta > 0.0001) {
                ol += static_cast<float>(static_cast<double>((dl * mk - wl) - ol) * s->fade_delta);
                orr += static_cast<float>(static_cast<double>((dr * mk - wr) - orr) * s->fade_delta);
            }
            if (s->fade_unity > 0.0001) {
                const double u = (1.0 / (s->smoothed[2] * s->smoothed[0]) - 1.0) * s->fade_unity + 1.0;
                ol = static_cast<float>(static_cast<double>(ol) * u);
                orr = static_cast<float>(static_cast<double>(orr) * u);
            }
            if (s->fade_bypass > 0.0001) {
                ol += static_cast<float>(static_cast<double>(yl - ol) * s->fade_bypass);
                orr += static_cast<float>(static_cast<double>(yr - orr) * s->fade_bypass);
                g += static_cast<float>(static_cast<double>(1.0f - g) * s->fade_bypass);
            }
        }
        left[i] = ol;
        right[i] = orr;
        out = max_new(std::fabs(orr), max_new(std::fabs(ol), out));
        const float tl = truepeak_meter(&s->gc_l.output_history, ol);
        const float tr = truepeak_meter(&s->gc_r.output_history, orr);
        lowest = min_new(g, lowest);
        otp = max_new(tr, max_new(tl, otp));
        otp_l = max_new(tl, otp_l);
        otp_r = max_new(tr, otp_r);
    }
    s->min_gain = lowest;
    s->in_peak = in;
    s->in_detect_peak = det;
    s->out_peak = out;
    s->out_true_peak = otp;
    s->in_detect_l = det_l;
    s->in_detect_r = det_r;
    s->out_true_peak_l = otp_l;
    s->out_true_peak_r = otp_r;
    s->effective_makeup = (1.0 - s->fade_unity) * s->smoothed[2] + s->fade_unity / s->smoothed[0];
}

void reference_process(limiter_state* s, float* left, float* right, uint32_t frames) {
    reference_process_with(s, left, right, frames,
                           [s](gain_computer* gc, float target) { return gain_computer_tick(s, gc, target); });
}

// A running mean whose change of length rotates the taps into order (oldest first), keeps the newest
// (repeating the oldest in front when it grows) and sums them afresh: the rule the boxes' change of
// length must reproduce, sample for sample, without the pass over the taps.
struct resummed_box {
    std::vector<float> taps;
    int32_t length, index = 0;
    double sum;
    explicit resummed_box(int32_t n) : taps(static_cast<size_t>(n), 1.0f), length(n), sum(n) {}
    float push(float v) {
        sum += static_cast<double>(v) - static_cast<double>(taps[static_cast<size_t>(index)]);
        taps[static_cast<size_t>(index)] = v;
        if (++index == length) index = 0;
        return static_cast<float>(sum / length);
    }
    void set_length(int32_t m) {
        m = std::clamp(m, 1, static_cast<int32_t>(taps.size()));
        if (m == length) return;
        std::rotate(taps.begin(), taps.begin() + index, taps.begin() + length);
        if (m < length) {
            std::copy(taps.begin() + (length - m), taps.begin() + length, taps.begin());
        } else {
            std::copy_backward(taps.begin(), taps.begin() + length, taps.begin() + m);
            std::fill(taps.begin(), taps.begin() + (m - length), taps[static_cast<size_t>(m - length)]);
        }
        sum = 0.0;
        for (int32_t i = 0; i < m; ++i)
            sum += static_cast<double>(taps[static_cast<size_t>(i)]);
        length = m;
        index = 0;
    }
};

// One channel's two boxes under that rule, split like the engine's ramp.
struct resummed_ramp {
    resummed_box box1, box2;
    explicit resummed_ramp(int32_t n) : box1(n), box2(n) { set_smoothing(n, 1.0); }
    void set_smoothing(int32_t n, double fraction) {
        const int32_t s = std::clamp(static_cast<int32_t>(std::trunc(n * fraction + 0.5)), 2, n);
        box1.set_length(std::max(s / 2, 1));
        box2.set_length(std::max(s - s / 2, 1));
    }
};

// The gain computer's step with the window minimum of the engine's deque (the record's own boxes
// run alongside unread) and the ramp of `ramp`.
double resummed_tick(const limiter_state* s, gain_computer* gc, resummed_ramp& ramp, float target) {
    gain_computer_detail::smooth(gc, target);
    const float m = gc->values[gc->slots[gc->head & gc->mask]];
    const float g = ramp.box2.push(ramp.box1.push(m));
    return gain_computer_detail::gain_of(
        gain_computer_detail::envelope(s, gc, gain_computer_detail::reduction_db(g)));
}

bool same_meters(const limiter_state& a, const limiter_state& b) {
    const float ma[9] = {a.min_gain,    a.in_peak,     a.in_detect_peak,  a.out_peak,       a.out_true_peak,
                         a.in_detect_l, a.in_detect_r, a.out_true_peak_l, a.out_true_peak_r};
    const float mb[9] = {b.min_gain,    b.in_peak,     b.in_detect_peak,  b.out_peak,       b.out_true_peak,
                         b.in_detect_l, b.in_detect_r, b.out_true_peak_l, b.out_true_peak_r};
    return std::memcmp(ma, mb, sizeof ma) == 0 && a.effective_makeup == b.effective_makeup;
}

// The taps in use of two boxes, oldest first, bit for bit.
bool same_taps(const boxcar& a, const boxcar& b) {
    if (a.length != b.length) return false;
    for (int32_t k = 0; k < a.length; ++k) {
        const float x = boxcar_tap(&a, k), y = boxcar_tap(&b, k);
        if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    }
    return true;
}

} // namespace

TEST(LimiterReference, BlockProcessingEqualsThePerSampleAlgorithm) {
    for (double fs : {44100.0, 96000.0}) {
        std::mt19937 rng(3);
        std::normal_distribution<double> g(0.0, 0.5);
        const size_t frames = static_cast<size_t>(1.5 * fs);
        std::vector<float> l(frames), r(frames);
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / fs;
            l[i] = static_cast<float>(0.8 * std::sin(2 * 3.14159265358979 * 440 * t) + 0.3 * g(rng));
            r[i] = static_cast<float>(0.9 * std::sin(2 * 3.14159265358979 * 660 * t) + 0.2 * g(rng));
            if (i % 5000 == 7) l[i] = 1.5f;
            if (i % 20011 == 5) r[i] = (i / 20011) % 2 ? 1e30f : -3.4e38f; // beyond the reduction's reach
        }
        std::vector<float> l2 = l, r2 = r;
        limiter_state a{}, b{};
        ASSERT_EQ(limiter_init(&a, fs, 1.5), 1);
        ASSERT_EQ(limiter_init(&b, fs, 1.5), 1);
        size_t at = 0;
        for (int k = 0; at < frames; ++k) {
            uint32_t n = static_cast<uint32_t>((k * 37) % 700 + 1);
            if (at + n > frames) n = static_cast<uint32_t>(frames - at);
            // Settings change for 40 blocks, then hold for 40 (so glides end and settle).
            const int q = (k / 40) % 2 ? 0 : k;
            for (limiter_state* s : {&a, &b}) {
                limiter_set_style(s, q / 9 % 6);
                limiter_set_levels(s, (q % 5) - 2, -8 - (q % 3) * 6, -1 - (q % 2) * 3, 20 + q % 4 * 30,
                                   (q % 4) / 3.0, q % 7 != 0, q % 3 != 0, q % 11 == 0 ? 0.5 : 1.0);
                limiter_set_switches(s, (k / 13) % 2, (k / 17) % 3 == 1, (k / 19) % 2);
            }
            const bool mono = k % 23 == 0;
            limiter_process_stereo(&a, l.data() + at, mono ? l.data() + at : r.data() + at, n);
            reference_process(&b, l2.data() + at, mono ? l2.data() + at : r2.data() + at, n);
            ASSERT_TRUE(same_meters(a, b)) << fs << " block " << k;
            ASSERT_EQ(std::memcmp(l.data() + at, l2.data() + at, n * sizeof(float)), 0)
                << fs << " block " << k;
            ASSERT_EQ(std::memcmp(r.data() + at, r2.data() + at, n * sizeof(float)), 0)
                << fs << " block " << k;
            at += n;
        }
        limiter_free(&a);
        limiter_free(&b);
    }
}

// Linked channels that stay alike share one gain computer's run in the block path; the right
// computer must still end where its own run would, and the sharing must stop at the first sample
// where the channels part (a one-sided burst well over 6 dB hotter) without a trace in the output.
TEST(LimiterReference, SharedGainComputerRunEqualsTwoRuns) {
    struct scenario {
        const char* name;
        bool mono;       // left and right one buffer
        double balance;  // right = balance x left (+ its own noise unless mono)
        size_t burst_at; // frame of a right-only burst (0: none)
        double link;
    };
    const scenario cases[] = {
        {"balanced linked stereo", false, 0.95, 0, 1.0},
        {"mono bus", true, 1.0, 0, 1.0},
        {"linked stereo parting at a one-sided burst", false, 0.95, 30000, 1.0},
        {"identical channels, partly linked", false, 1.0, 0, 0.5},
    };
    const double fs = 48000.0;
    for (const scenario& c : cases) {
        std::mt19937 rng(5);
        std::normal_distribution<double> g(0.0, 0.02);
        const size_t frames = 60000;
        std::vector<float> l(frames), r(frames);
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / fs;
            const double a = 0.6 * std::sin(2 * 3.14159265358979 * 100 * t) +
                             0.38 * std::sin(2 * 3.14159265358979 * 1300 * t);
            l[i] = static_cast<float>(a + (c.balance == 1.0 ? 0.0 : g(rng)));
            r[i] = static_cast<float>(c.balance * a + (c.balance == 1.0 ? 0.0 : g(rng)));
            if (c.burst_at && i >= c.burst_at && i < c.burst_at + 300) {
                l[i] *= 0.05f;
                r[i] = i % 2 ? 1.8f : -1.8f;
            }
        }
        std::vector<float> l2 = l, r2 = r;
        limiter_state a{}, b{};
        ASSERT_EQ(limiter_init(&a, fs, 1.5), 1);
        ASSERT_EQ(limiter_init(&b, fs, 1.5), 1);
        for (limiter_state* s : {&a, &b}) {
            limiter_set_style(s, 1); // with a hold, so the hold counter is shared too
            limiter_set_levels(s, 0.0, -6.0, -0.3, 60.0, c.link, 1, 1, 1.0);
        }
        size_t at = 0;
        for (int k = 0; at < frames; ++k) {
            uint32_t n = static_cast<uint32_t>((k * 53) % 600 + 1);
            if (at + n > frames) n = static_cast<uint32_t>(frames - at);
            if (k == 60)
                for (limiter_state* s : {&a, &b})
                    limiter_set_levels(s, 0.0, -6.0, -0.3, 60.0, c.link, 1, 0, 1.0); // plain release
            float* ra = c.mono ? l.data() + at : r.data() + at;
            float* rb = c.mono ? l2.data() + at : r2.data() + at;
            limiter_process_stereo(&a, l.data() + at, ra, n);
            reference_process(&b, l2.data() + at, rb, n);
            ASSERT_TRUE(same_meters(a, b)) << c.name << " block " << k;
            ASSERT_EQ(std::memcmp(l.data() + at, l2.data() + at, n * sizeof(float)), 0)
                << c.name << " block " << k;
            ASSERT_EQ(std::memcmp(ra, rb, n * sizeof(float)), 0) << c.name << " block " << k;
            at += n;
        }
        for (const auto& [x, y] : {std::pair{&a.gc_l, &b.gc_l}, std::pair{&a.gc_r, &b.gc_r}}) {
            EXPECT_EQ(x->head, y->head) << c.name;
            EXPECT_EQ(x->tail, y->tail) << c.name;
            EXPECT_EQ(x->count, y->count) << c.name;
            EXPECT_EQ(std::memcmp(&x->box1.sum, &y->box1.sum, sizeof(double)), 0) << c.name;
            EXPECT_EQ(std::memcmp(&x->box2.sum, &y->box2.sum, sizeof(double)), 0) << c.name;
            EXPECT_EQ(x->box1.index, y->box1.index) << c.name;
            EXPECT_EQ(x->box2.index, y->box2.index) << c.name;
            EXPECT_EQ(x->slow_db, y->slow_db) << c.name;
            EXPECT_EQ(x->fast_db, y->fast_db) << c.name;
            EXPECT_EQ(x->held_db, y->held_db) << c.name;
            EXPECT_EQ(x->hold_left, y->hold_left) << c.name;
            EXPECT_TRUE(same_taps(x->box1, y->box1)) << c.name;
            EXPECT_TRUE(same_taps(x->box2, y->box2)) << c.name;
        }
        limiter_free(&a);
        limiter_free(&b);
    }
}

// A change of Style moves the boxes' boundaries instead of re-summing their taps; the output must be
// the one the re-summing rule gives, sample for sample, with the Style changed at every sample (and
// now and then held long enough for the boxes to fill) at 192 kHz with a 10 ms lookahead, where a box
// holds up to 960 taps.
TEST(LimiterReference, StyleAtEverySampleEqualsTheResummedRule) {
    const double fs = 192000.0;
    const size_t frames = 48000;
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<float> l(frames), r(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / fs;
        const double since = static_cast<double>(i % 9000) / fs;
        const double hit = std::exp(-since / 0.01) * std::clamp(0.6 * g(rng), -1.0, 1.0);
        l[i] = static_cast<float>(0.45 * std::sin(2 * 3.14159265358979 * 90 * t) + hit);
        r[i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 3100 * t) + 0.05 * g(rng) + 0.8 * hit);
    }
    std::vector<float> l2 = l, r2 = r;
    limiter_state a{}, b{};
    ASSERT_EQ(limiter_init(&a, fs, 10.0), 1);
    ASSERT_EQ(limiter_init(&b, fs, 10.0), 1);
    ASSERT_EQ(a.lookahead, 1920);
    resummed_ramp ramp_l(b.lookahead), ramp_r(b.lookahead);
    const auto tick = [&b, &ramp_l, &ramp_r](gain_computer* gc, float target) {
        return resummed_tick(&b, gc, gc == &b.gc_l ? ramp_l : ramp_r, target);
    };
    int32_t style = 0;
    size_t hold_until = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (i >= hold_until) {
            style = static_cast<int32_t>(rng() % LIMITER_STYLE_COUNT);
            hold_until = i + (rng() % 16 == 0 ? 1 + rng() % 3000 : 1);
        }
        const bool changes = style != b.style;
        for (limiter_state* s : {&a, &b}) {
            limiter_set_style(s, style);
            limiter_set_levels(s, 0.0, -10.0, -1.0, 50.0, i < frames / 2 ? 1.0 : 0.7, 1, 1, 1.0);
        }
        if (changes) {
            ramp_l.set_smoothing(b.lookahead, limiter_styles[style].smoothing_fraction);
            ramp_r.set_smoothing(b.lookahead, limiter_styles[style].smoothing_fraction);
        }
        limiter_process_stereo(&a, &l[i], &r[i], 1);
        reference_process_with(&b, &l2[i], &r2[i], 1, tick);
        ASSERT_TRUE(same_meters(a, b)) << "frame " << i;
        ASSERT_EQ(std::memcmp(&l[i], &l2[i], sizeof(float)), 0) << "frame " << i;
        ASSERT_EQ(std::memcmp(&r[i], &r2[i], sizeof(float)), 0) << "frame " << i;
    }
    EXPECT_LT(a.min_gain, 0.5f); // it did limit
    limiter_free(&a);
    limiter_free(&b);
}
