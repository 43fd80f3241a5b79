// Guards against false readings in the loudness panel: a stage that has not processed yet, or whose
// host stopped calling it, must show no reading (never a full-scale, red 0.0 LUFS alarm from the
// values its slot still holds), and the peak bars must never stay lit while their numbers read no
// reading, neither on the first frame nor after the audio stops.
#include <cmath>
#include <string>

#include "panels_test_support.h"
#include "platform.h"

namespace {

float linear(double db) {
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// Anything filled inside the columns x0..x1 (canvas units), between min_h and the column's full
// height (its background) high: a bar or a peak-hold line.
bool lit(const panel_fixture& f, float x0, float x1, float min_h = 0.0f) {
    for (int32_t i = 0; i < vg_record_count(f.rec); ++i) {
        const vg_record_call* c = vg_record_call_at(f.rec, i);
        if (c->kind != VG_RECORD_FILL) continue;
        if (c->bounds[0] < x0 - 0.6f || c->bounds[2] > x1 + 0.6f || c->bounds[1] < 120 || c->bounds[3] > 420) continue;
        const float h = c->bounds[3] - c->bounds[1];
        if (h >= min_h && h < 287.0f) return true;
    }
    return false;
}
bool in_lit(const panel_fixture& f) {
    return lit(f, 728, 748);
}
bool out_lit(const panel_fixture& f) {
    return lit(f, 760, 780);
}
// The short-term and momentary bars (the integrated marker, 2 high and wider, is not one of them).
bool loudness_lit(const panel_fixture& f) {
    return lit(f, 852, 892, 3.0f);
}
bool integrated_marker(const panel_fixture& f) {
    return lit(f, 849, 895);
}

// Readings a stage played and left in its slot: loud, reducing, over the target.
void write_readings(shm_slot* s) {
    s->momentary_lufs = -9.0f;
    s->short_term_lufs = -10.0f;
    s->integrated_lufs = -11.0f;
    s->min_gain = linear(-6.0);
    for (float* peak : {&s->detected_peak, &s->detected_peak_l, &s->detected_peak_r, &s->output_true_peak,
                        &s->output_true_peak_l, &s->output_true_peak_r})
        *peak = linear(-1.0);
}

// What a slot holds where a peer that starts its slots at 0 claimed it and never processed.
void zero_readings(shm_slot* s) {
    s->momentary_lufs = s->short_term_lufs = s->integrated_lufs = 0.0f;
    s->min_gain = 0.0f;
    for (float* peak : {&s->detected_peak, &s->detected_peak_l, &s->detected_peak_r, &s->output_true_peak,
                        &s->output_true_peak_l, &s->output_true_peak_r})
        *peak = 0.0f;
}

TEST(NoReading, AStageThatIsNotRunningShowsNone) {
    enum state { CLAIMED, CLAIMED_AT_ZERO, STOPPED, RUNNING };
    struct row {
        const char* name;
        state st;
        bool listed;         // in the group list (else the panel reads the own stage alone)
        const char* number;  // the big number (short term)
        const char* integrated;
        bool lit;            // bars and reduction show a reading
    } rows[] = {
        {"claimed, never processed", CLAIMED, true, "-inf", "INT  -inf", false},
        {"claimed at 0 by a peer, never processed", CLAIMED_AT_ZERO, true, "-inf", "INT  -inf", false},
        {"own stage claimed at 0, never processed", CLAIMED_AT_ZERO, false, "-inf", "INT  -inf", false},
        // The integrated number measures the whole run: it stays after the stage stopped.
        {"stopped after playing", STOPPED, true, "-inf", "INT  -11.0", false},
        {"own stage stopped after playing", STOPPED, false, "-inf", "INT  -11.0", false},
        {"running", RUNNING, true, "-10.0", "INT  -11.0", true},
        {"own stage running", RUNNING, false, "-10.0", "INT  -11.0", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        panel_fixture f(r.listed ? 1 : 0);
        shm_slot* s = r.listed ? f.slots[0] : f.inst->slot;
        if (r.st == CLAIMED_AT_ZERO) zero_readings(s);
        if (r.st == STOPPED || r.st == RUNNING) write_readings(s);
        s->start_ns = r.st == RUNNING ? clock_ns() : (r.st == STOPPED ? clock_ns() - 3000000000LL : 0);
        if (r.listed) f.e->group[0].live = r.st == RUNNING ? 1 : 0;

        for (int32_t frame = 0; frame < 3; ++frame) f.frame(10.0 + frame / 60.0);
        const vg_record_call* number = f.text_at(r.number, 826, 462);
        ASSERT_NE(number, nullptr) << r.number;
        EXPECT_TRUE(same_colour(call_colour(number), r.lit ? colours.alert : colours.text_white));
        EXPECT_NE(f.text_at(r.lit ? "+4.0 LU" : "+0.0 LU", 832, 472), nullptr);
        EXPECT_NE(f.text_at(r.integrated, 940, 526), nullptr) << r.integrated;
        EXPECT_EQ(loudness_lit(f), r.lit);
        EXPECT_EQ(integrated_marker(f), r.st == STOPPED || r.st == RUNNING);
        EXPECT_EQ(in_lit(f), r.lit);
        EXPECT_EQ(out_lit(f), r.lit);
        EXPECT_NE(f.text_at(r.lit ? "-1.0" : "-120.0", 738, 426), nullptr);
        EXPECT_NE(f.text_at(r.lit ? "-1.0" : "-120.0", 770, 426), nullptr);
        if (r.listed) {
            EXPECT_NE(f.text_at(r.lit ? "-6.0" : "-0.0", 816, 426), nullptr);
        }
    }
}

// After the audio stops, a stage that keeps processing (silence) lets its bars fall and its numbers
// hold; a stage whose host stops calling it has no reading 500 ms later. Either way, on every frame
// a peak number that reads no reading has no bar lit above it.
TEST(NoReading, BarsAndNumbersAgreeAfterTheAudioStops) {
    for (const bool keeps_processing : {true, false}) {
        SCOPED_TRACE(keeps_processing ? "silence processed" : "no more process calls");
        panel_fixture f(2);
        for (shm_slot* s : f.slots) {
            write_readings(s);
            s->start_ns = clock_ns();
        }
        double t = 10.0;
        for (; t < 11.0; t += 1.0 / 60) f.frame(t);
        ASSERT_TRUE(in_lit(f) && out_lit(f) && loudness_lit(f));
        for (shm_slot* s : f.slots) {
            if (keeps_processing) {
                zero_readings(s);
                s->momentary_lufs = s->short_term_lufs = -100.0f;
                s->integrated_lufs = -11.0f;
                s->min_gain = 1.0f;
            }
        }
        const double stop = t;
        bool cleared = false;
        for (; t < stop + 5.0; t += 1.0 / 60) {
            if (!keeps_processing && t >= stop + 0.5)
                for (int32_t i = 0; i < 2; ++i) f.e->group[i].live = 0;
            f.frame(t);
            const bool in_none = f.text_at("-120.0", 738, 426) != nullptr;
            const bool out_none = f.text_at("-120.0", 770, 426) != nullptr;
            EXPECT_FALSE(in_none && in_lit(f)) << "IN reads no reading at t " << t - stop;
            EXPECT_FALSE(out_none && out_lit(f)) << "OUT reads no reading at t " << t - stop;
            if (!keeps_processing && t >= stop + 0.5) {
                // Not running: nothing at all, from the first frame on.
                EXPECT_TRUE(in_none && out_none) << t - stop;
                EXPECT_FALSE(loudness_lit(f)) << t - stop;
                EXPECT_NE(f.text_at("-inf", 826, 462), nullptr) << t - stop;
                EXPECT_NE(f.text_at("-0.0", 816, 426), nullptr) << t - stop;
            }
            cleared = in_none && out_none;
        }
        EXPECT_TRUE(cleared) << "the numbers come down to no reading within 5 s";
        EXPECT_FALSE(in_lit(f) || out_lit(f));
        EXPECT_NE(f.text_at("INT  -11.0", 940, 526), nullptr);
    }
}

} // namespace
