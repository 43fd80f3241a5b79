// Guards the stage in a host built the way Qtractor 0.9.31 is: its request_callback does nothing (so
// on_main_thread never comes), it restarts the plug-in inside request_restart when that is called on
// its main thread and ignores it elsewhere, and it serves timers. All main-thread work must then run
// on the stage's own timer: a new Lookahead, whether it came with a loaded state, a host event or an
// editor in another process, must reach the host as a restart and the new latency; an edit must mark
// the state dirty; and a restart made inside the request must leave the stage sound.
#include <string>
#include <vector>

#include "integration.h"
#if !defined(_WIN32)
#include "edit_queue.h"
#include "registry.h"
#include "session_child.h"
#include "shared_slot.h"
#include "shm.h"
#endif

namespace {

// Latency at 48 kHz for a Lookahead of 1.5 ms (the default) and of 3 ms: lookahead samples + 8.
constexpr uint32_t LATENCY_1_5_MS = 80;
constexpr uint32_t LATENCY_3_MS = 152;

// One stereo block, processed in place.
struct stereo {
    std::vector<float> l, r;
    float* ch[2];
    explicit stereo(size_t n) : l(n), r(n), ch{l.data(), r.data()} {}
    float* const* io() { return ch; }
};

enum class cause { loaded_state, host_event };

struct lookahead_case {
    const char* name;
    cause how;
};

class timer_driven_host : public module_test, public ::testing::WithParamInterface<lookahead_case> {
  protected:
    void SetUp() override {
        module_test::SetUp();
        host_set_like(HOST_LIKE_QTRACTOR);
    }
    void TearDown() override {
        module_test::TearDown();
        host_set_like(HOST_LIKE_STANDARD);
    }

    // A saved state whose Lookahead is 3 ms, from a stage made for it and dropped again.
    std::vector<uint8_t> state_with_lookahead_3() {
        host_stage* donor = make_stage();
        if (!donor) return {};
        set_by_flush(donor, "Lookahead", 3.0);
        host_ostream os;
        EXPECT_TRUE(host_stage_save(donor, &os, 0));
        std::vector<uint8_t> bytes(os.data, os.data + os.size);
        host_ostream_free(&os);
        drop_stage(donor);
        return bytes;
    }
};

TEST_P(timer_driven_host, a_new_lookahead_restarts_the_stage_within_a_second) {
    const lookahead_case& c = GetParam();
    const std::vector<uint8_t> saved = c.how == cause::loaded_state ? state_with_lookahead_3() : std::vector<uint8_t>{};
    host_stage* s = make_active_stage(48000, 512);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->latency, LATENCY_1_5_MS);
    stereo b(512);
    process(s, b.io(), 2, b.io(), 2, 512);
    host_stage_pump(s, &audio);

    static host_input_events ev;
    host_events_init(&ev);
    if (c.how == cause::loaded_state) {
        ASSERT_FALSE(saved.empty());
        ASSERT_TRUE(host_stage_load(s, saved.data(), saved.size(), 0));
    } else {
        host_events_push_param(&ev, 0, s->param[index_of(s, "Lookahead")].id, 3.0);
    }

    // The host plays on and serves its timers, as its interface loop does. The bound is a second of
    // the clock; a machine too busy to run even a few rounds in it tells nothing, so it goes on until
    // it has run at least a few.
    const int64_t start = host_os_clock_ns();
    uint32_t rounds = 0;
    while (s->latency != LATENCY_3_MS && (host_os_clock_ns() - start < 1000000000 || rounds < 40)) {
        process(s, b.io(), 2, b.io(), 2, 512, rounds == 0 ? &ev : nullptr);
        host_stage_pump(s, &audio);
        host_os_sleep_ns(5000000);
        ++rounds;
    }
    const double waited_s = double(host_os_clock_ns() - start) * 1e-9;
    EXPECT_EQ(s->latency, LATENCY_3_MS) << "after " << waited_s << " s and " << rounds << " rounds";
    EXPECT_EQ(host_stage_read_latency(s), LATENCY_3_MS);
    EXPECT_LE(waited_s, 1.0) << "the restart took " << rounds << " rounds";
    EXPECT_EQ(s->n_on_main_thread, 0u) << "this host never calls on_main_thread";
    EXPECT_EQ(s->n_restarts, 1u);

    // Once the engine matches, the stage asks for nothing more and keeps processing soundly.
    const uint32_t requests = s->n_request_restart.load();
    for (int k = 0; k < 20; ++k) {
        test_signal(b.l.data(), b.r.data(), 512, uint64_t(k) * 512, 48000, 1.5);
        process(s, b.io(), 2, b.io(), 2, 512);
        host_stage_pump(s, &audio);
        host_os_sleep_ns(5000000);
    }
    EXPECT_EQ(s->n_request_restart.load(), requests) << "no further restart once the engine matches";
    EXPECT_EQ(s->n_restarts, 1u);
    EXPECT_LE(meter(s, DEBUG_METER_OUTPUT_PEAK), 1.0) << "the restarted stage limits";
    EXPECT_GT(meter(s, DEBUG_METER_OUTPUT_PEAK), 0.1) << "the restarted stage passes audio";
}

INSTANTIATE_TEST_SUITE_P(causes, timer_driven_host,
                         ::testing::Values(lookahead_case{"loaded_state", cause::loaded_state},
                                           lookahead_case{"host_event", cause::host_event}),
                         [](const ::testing::TestParamInfo<lookahead_case>& i) { return std::string(i.param.name); });

#if !defined(_WIN32)
// A stage in a session of such a host, edited from this process as an editor of another process
// edits it: the Lookahead edit restarts the stage with the new latency and the state is marked dirty.
TEST(timer_driven_host_session, an_edit_from_another_process_restarts_and_marks_dirty) {
    host_set_thread_role(HOST_THREAD_MAIN);
    const scoped_segment segment("-q");
    child owner;
    ASSERT_TRUE(owner.start({LODRIN_TEST_HOST, "session", "--module", integration_module_path(), "--host-like",
                             "qtractor", "--stages", "1", "--block", "256", "--set", "Group=K"}));
    const std::string ready = owner.wait_for("ready ");
    unsigned owner_pid = 0;
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready %u", &owner_pid), 1) << owner.tail();
    shm_slot* slot = shared_slot_of(owner_pid);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(shm_load(slot->latency), LATENCY_1_5_MS);

    slot_begin_gesture(slot, PARAM_LOOKAHEAD);
    slot_set_value(slot, PARAM_LOOKAHEAD, 3.0);
    slot_end_gesture(slot, PARAM_LOOKAHEAD);
    EXPECT_TRUE(owner.wait_seen("dirty 1")) << "the edit must mark the state dirty; " << owner.tail();
    EXPECT_NE(owner.wait_for("restart 1 "), "") << owner.tail();
    EXPECT_TRUE(owner.saw("restart 1 latency " + std::to_string(LATENCY_3_MS))) << owner.tail();
    EXPECT_EQ(shm_load(slot->latency), LATENCY_3_MS);

    EXPECT_EQ(owner.quit(), 0) << "the session must end cleanly, with no CLAP rule broken; " << owner.tail();
    std::string report;
    for (const std::string& line : owner.lines)
        if (line.rfind("stage 1: ", 0) == 0) report = line;
    EXPECT_NE(report.find(" callbacks 0 restarts 1 "), std::string::npos)
        << "one restart, and no on_main_thread from this host: " << report;
}
#endif

} // namespace
