// Guards the stage a press reaches while the chain's listing changes under it, across host processes
// and with real X events: the editor lists its chain anew before it handles a press, and a press on
// the focused stage's fader must still reach that stage, never another one, when a stage before it
// has just left the group or a stage has just joined the chain in front of it. And guards undo
// against taking back what other processes changed: one Undo steps back only this window's edit.
//
// Stages in two processes, in lock-step as one serial chain: a session with S1 (place 1) and, in the
// first test, J (place 1, in another group); and `lodrin-host gui` with its own stage G (place 2) and
// X (place 3), the stage the editor is focused on. The listing changes by group moves (first test) and
// by a session that ends and a new one that starts (second test). The editor's frames are slowed down
// (a test hook), so that many presses land after a listing change and before the next frame: exactly
// the presses that a place in the last frame's listing, looked up in the new one, would send to
// another stage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "session_child.h"
#include "wait_until.h"

namespace {

constexpr double kStartSeconds = 30.0;

struct rect {
    float x = 0, y = 0, w = 0, h = 0;
    int cx() const { return int(x + w / 2); }
    int cy() const { return int(y + h / 2); }
};

void pump(child& c, int ms) {
    c.wait_for(std::string(1, '\x01'), ms);
}

// The stage a line "event K gesture-end ID" names for parameter `id`, or 0.
unsigned gesture_end_of(const std::string& line, unsigned id) {
    unsigned k = 0, got = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "event %u gesture-end %u%n", &k, &got, &used) != 2) return 0;
    return size_t(used) == line.size() && got == id ? k : 0;
}

// The rectangle of a widget of the gui process's editor, polled until the editor has drawn it.
testing::AssertionResult widget(child& g, unsigned sel, int n, rect* r) {
    const std::string prefix = "rect " + std::to_string(sel) + " " + std::to_string(n) + " ";
    std::string last;
    return wait_until(
        [&] {
            g.send(prefix);
            last = g.wait_for(prefix, 2000);
            return last.size() > prefix.size() &&
                   std::sscanf(last.c_str() + prefix.size(), "%f %f %f %f", &r->x, &r->y, &r->w, &r->h) == 4;
        },
        2 * kWaitSeconds,
        [&] { return "widget " + std::to_string(sel) + " " + std::to_string(n) + ": \"" + last + "\""; },
        [&] { pump(g, 50); });
}

// One xdotool run, bounded.
void xdo(const std::string& args) {
    const std::string cmd = "timeout 30 xdotool " + args;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

double value_of(child& c, unsigned k, const std::string& name) {
    const std::string prefix = "value " + std::to_string(k) + " " + name + " ";
    c.send("value " + std::to_string(k) + " " + name);
    const std::string l = c.wait_for(prefix, int(kWaitSeconds * 1000));
    double v = NAN;
    if (l.size() <= prefix.size() || std::sscanf(l.c_str() + prefix.size(), "%lf", &v) != 1)
        ADD_FAILURE() << "no answer to \"value " << k << " " << name << "\"";
    return v;
}

// Sends a session command and waits for its "ok".
void command(child& c, const std::string& line) {
    const size_t mark = c.lines.size();
    c.send(line);
    const bool ok = wait_until(
        [&] {
            for (size_t i = mark; i < c.lines.size(); ++i)
                if (c.lines[i] == "ok") return true;
            return false;
        },
        kWaitSeconds, [&] { return "no ok for \"" + line + "\"\n" + c.tail(); }, [&] { pump(c, 20); });
    EXPECT_TRUE(ok) << line;
}

// True once `line` is read from c after `mark`, within the bound.
bool seen_after(child& c, size_t mark, const std::string& line) {
    return wait_until(
        [&] {
            for (size_t i = mark; i < c.lines.size(); ++i)
                if (c.lines[i] == line) return true;
            return false;
        },
        kWaitSeconds, [] { return std::string(); }, [&] { pump(c, 20); });
}

// The stage a press reached: the first Gain gesture end either process reports after the marks.
struct reached {
    child* owner = nullptr;
    unsigned stage = 0;
};

reached wait_reached(child& g, size_t gm, child& a, size_t am, double seconds) {
    reached r;
    const auto scan = [&](child& c, size_t mark) {
        for (size_t j = mark; j < c.lines.size() && !r.owner; ++j)
            if (const unsigned k = gesture_end_of(c.lines[j], 2)) r = {&c, k};
    };
    (void)wait_until(
        [&] {
            scan(g, gm);
            scan(a, am);
            return r.owner != nullptr;
        },
        seconds, [] { return std::string(); },
        [&] {
            pump(g, 20);
            pump(a, 20);
        });
    return r;
}

struct unlink_on_exit {
    std::string path;
    ~unlink_on_exit() { std::remove(path.c_str()); }
};

} // namespace

TEST(ChainListingPress, APressReachesTheStageDrawnWhileTheListingChangesAndUndoKeepsOthersEdits) {
    const std::string token =
        std::string(LODRIN_TEST_TMP) + "/listing-press-" + std::to_string(getpid()) + ".fifo";
    std::remove(token.c_str());
    ASSERT_EQ(mkfifo(token.c_str(), 0600), 0);
    unlink_on_exit token_guard{token};

    // Slow frames: a frame of about 120 ms, and the pacing waits as long again before the next one.
    setenv("LODRIN_EDITOR_FRAME_DELAY_MS", "120", 1);
    child a, g;
    const bool started = g.start({LODRIN_TEST_HOST, "gui", "--module", LODRIN_TEST_MODULE, "--stages", "2",
                                  "--block", "256", "--set", "Group=A", "--set", "1:Stage=2", "--set", "2:Stage=3",
                                  "--wait-token", token});
    unsetenv("LODRIN_EDITOR_FRAME_DELAY_MS");
    ASSERT_TRUE(started);
    const std::string wl = g.wait_for("window ", int(kStartSeconds * 1000));
    ASSERT_NE(wl, "") << "the gui host showed no window";
    const std::string win = wl.substr(7);
    ASSERT_TRUE(a.start({LODRIN_TEST_HOST, "session", "--module", LODRIN_TEST_MODULE, "--stages", "2", "--block",
                         "256", "--set", "Group=A", "--set", "2:Group=B", "--set", "1:Stage=1", "--set",
                         "2:Stage=1", "--pass-token", token}));
    ASSERT_NE(a.wait_for("ready ", int(kStartSeconds * 1000)), "") << "the session did not get ready";

    // X's card (place 3) focuses X; its press is a Gain gesture on the gui's stage 2.
    rect card;
    ASSERT_TRUE(widget(g, 0, 3, &card)) << "X's card";
    const auto to = [&](const rect& r) {
        return "mousemove --sync --window " + win + " " + std::to_string(r.cx()) + " " + std::to_string(r.cy()) + " ";
    };
    reached focus;
    for (int attempt = 0; attempt < 3 && !(focus.owner == &g && focus.stage == 2); ++attempt) {
        const size_t gm = g.lines.size(), am = a.lines.size();
        xdo(to(card) + "click 1");
        focus = wait_reached(g, gm, a, am, kWaitSeconds);
        usleep(500000);
    }
    ASSERT_TRUE(focus.owner == &g && focus.stage == 2) << "X's card did not focus X";
    rect fader;
    ASSERT_TRUE(widget(g, 1, 0, &fader));
    xdo(to(fader));

    // Each press follows a listing change by 20..300 ms (spread over the rounds). A press that
    // reaches no stage within the bound counts as such.
    struct phase {
        const char* what;
        const char* command;
        int presses, wrong, none;
    };
    phase phases[] = {
        {"S1 moves to another group", "set 1:Group=B", 0, 0, 0},
        {"S1 joins the chain again, in front", "set 1:Group=A", 0, 0, 0},
        {"J joins the chain in front", "set 2:Group=A", 0, 0, 0},
        {"J leaves the chain", "set 2:Group=B", 0, 0, 0},
    };
    std::string wrong_log;
    constexpr int kRounds = 104; // two presses each: 208 presses
    for (int round = 0; round < kRounds; ++round) {
        // S1 out and back in, then J in and out, by turns.
        for (int p = 0; p < 2; ++p) {
            phase& ph = phases[(round % 2) * 2 + p];
            command(a, ph.command);
            usleep(useconds_t((20 + (round * 53 + p * 131) % 280) * 1000));
            const size_t gm = g.lines.size(), am = a.lines.size();
            xdo("click 1");
            const reached r = wait_reached(g, gm, a, am, kWaitSeconds);
            ++ph.presses;
            if (r.owner == nullptr) {
                ++ph.none;
            } else if (!(r.owner == &g && r.stage == 2)) {
                ++ph.wrong;
                wrong_log += std::string(ph.what) + ": reached the " + (r.owner == &g ? "gui's" : "session's") +
                             " stage " + std::to_string(r.stage) + "\n";
            }
            // Past the double-click time before the next press.
            usleep(400000);
        }
    }
    int presses = 0, wrong = 0, none = 0;
    for (const phase& ph : phases) {
        std::printf("[listing] %s: %d of %d presses reached another stage, %d none\n", ph.what, ph.wrong,
                    ph.presses, ph.none);
        presses += ph.presses;
        wrong += ph.wrong;
        none += ph.none;
    }
    EXPECT_GE(presses, 200);
    EXPECT_EQ(wrong, 0) << wrong_log;
    EXPECT_EQ(none, 0) << "presses on the focused stage that reached no stage";

    // Undo after other processes' edits: this window turns X's Release; the session sets S1's Gain
    // and X's host sets X's Ceiling; one Undo takes back the Release and nothing else.
    rect release;
    ASSERT_TRUE(widget(g, 19, 3, &release));
    const double release_before = value_of(g, 2, "Release");
    size_t gm = g.lines.size();
    xdo(to(release) + "click 4");
    ASSERT_TRUE(seen_after(g, gm, "event 2 gesture-end 4")) << "the wheel did not reach X\n" << g.tail();
    pump(g, 200);
    ASSERT_NE(value_of(g, 2, "Release"), release_before);
    command(a, "set 1:Gain=12");
    command(g, "set 2:Ceiling=-6");
    pump(g, 300);
    gm = g.lines.size();
    const size_t am = a.lines.size();
    xdo("key ctrl+z");
    EXPECT_TRUE(seen_after(g, gm, "event 2 gesture-end 4")) << "the undo did not reach X\n" << g.tail();
    pump(g, 300);
    pump(a, 100);
    EXPECT_NEAR(value_of(g, 2, "Release"), release_before, 1e-6);
    EXPECT_NEAR(value_of(g, 2, "Ceiling"), -6.0, 1e-6) << "X's host set it";
    EXPECT_NEAR(value_of(a, 1, "Gain"), 12.0, 1e-6) << "the session set it";
    for (size_t i = gm; i < g.lines.size(); ++i)
        EXPECT_EQ(g.lines[i].rfind("event 2 gesture-begin 3", 0), std::string::npos) << "the undo wrote the Ceiling";
    for (size_t i = am; i < a.lines.size(); ++i)
        EXPECT_EQ(a.lines[i].rfind("event 1 gesture-begin 2", 0), std::string::npos) << "the undo wrote S1's Gain";

    EXPECT_EQ(g.quit(int(2 * kStartSeconds * 1000)), 0);
    EXPECT_EQ(a.quit(int(kStartSeconds * 1000)), 0);
}

// The same presses when the stage before the focused one drops out of the listing because its host
// process ends, and when a new stage of a new process joins the chain in front of it. While no
// session runs, the gui's stages get no blocks (lock-step), so the presses of the drop are counted
// once the next session has started and the gui's stages have taken their events.
TEST(ChainListingPress, APressReachesTheStageDrawnWhenAStageDropsOutOrANewOneJoins) {
    const std::string token =
        std::string(LODRIN_TEST_TMP) + "/listing-churn-" + std::to_string(getpid()) + ".fifo";
    std::remove(token.c_str());
    ASSERT_EQ(mkfifo(token.c_str(), 0600), 0);
    unlink_on_exit token_guard{token};

    setenv("LODRIN_EDITOR_FRAME_DELAY_MS", "120", 1);
    child g;
    const bool started = g.start({LODRIN_TEST_HOST, "gui", "--module", LODRIN_TEST_MODULE, "--stages", "2",
                                  "--block", "256", "--set", "Group=A", "--set", "1:Stage=2", "--set", "2:Stage=3",
                                  "--wait-token", token});
    unsetenv("LODRIN_EDITOR_FRAME_DELAY_MS");
    ASSERT_TRUE(started);
    const std::string wl = g.wait_for("window ", int(kStartSeconds * 1000));
    ASSERT_NE(wl, "") << "the gui host showed no window";
    const std::string win = wl.substr(7);
    const std::vector<std::string> session_args = {LODRIN_TEST_HOST, "session", "--module", LODRIN_TEST_MODULE,
                                                   "--stages", "1", "--block", "256", "--set", "Group=A",
                                                   "--set", "Stage=1", "--pass-token", token};
    auto a = std::make_unique<child>();
    ASSERT_TRUE(a->start(session_args));
    ASSERT_NE(a->wait_for("ready ", int(kStartSeconds * 1000)), "") << "the session did not get ready";

    rect card;
    ASSERT_TRUE(widget(g, 0, 3, &card)) << "X's card";
    const auto to = [&](const rect& r) {
        return "mousemove --sync --window " + win + " " + std::to_string(r.cx()) + " " + std::to_string(r.cy()) + " ";
    };
    reached focus;
    for (int attempt = 0; attempt < 3 && !(focus.owner == &g && focus.stage == 2); ++attempt) {
        const size_t gm = g.lines.size(), am = a->lines.size();
        xdo(to(card) + "click 1");
        focus = wait_reached(g, gm, *a, am, kWaitSeconds);
        usleep(500000);
    }
    ASSERT_TRUE(focus.owner == &g && focus.stage == 2) << "X's card did not focus X";
    rect fader;
    ASSERT_TRUE(widget(g, 1, 0, &fader));
    xdo(to(fader));

    constexpr int kCycles = 12, kPresses = 4; // 48 presses each way
    int drop_presses = 0, drop_wrong = 0, drop_none = 0, join_presses = 0, join_wrong = 0, join_none = 0;
    std::string log;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // S1's host ends: S1 drops out of the listing (within the second its liveness is cached).
        EXPECT_EQ(a->quit(int(kStartSeconds * 1000)), 0);
        const size_t gm = g.lines.size();
        usleep(useconds_t((cycle * 97) % 400 * 1000));
        for (int k = 0; k < kPresses; ++k) {
            xdo("click 1");
            usleep(450000);
        }
        drop_presses += kPresses;
        // A new session with a new stage at place 1: the gui's stages run again and take the events
        // of the presses; the new stage joins the chain in front once its blocks show it in series.
        a = std::make_unique<child>();
        ASSERT_TRUE(a->start(session_args));
        ASSERT_NE(a->wait_for("ready ", int(kStartSeconds * 1000)), "") << "the session did not get ready";
        int ends = 0, wrong = 0;
        (void)wait_until(
            [&] {
                ends = wrong = 0;
                for (size_t i = gm; i < g.lines.size(); ++i)
                    if (const unsigned k = gesture_end_of(g.lines[i], 2)) {
                        ++ends;
                        if (k != 2) ++wrong;
                    }
                return ends >= kPresses;
            },
            kWaitSeconds, [] { return std::string(); }, [&] { pump(g, 20); });
        drop_wrong += wrong;
        drop_none += kPresses - ends;
        if (wrong) log += "drop, cycle " + std::to_string(cycle) + ": " + std::to_string(wrong) + " wrong\n";
        for (int k = 0; k < kPresses; ++k) {
            const size_t gm2 = g.lines.size(), am = a->lines.size();
            xdo("click 1");
            const reached r = wait_reached(g, gm2, *a, am, kWaitSeconds);
            ++join_presses;
            if (r.owner == nullptr) {
                ++join_none;
            } else if (!(r.owner == &g && r.stage == 2)) {
                ++join_wrong;
                log += "join, cycle " + std::to_string(cycle) + ": reached the " +
                       (r.owner == &g ? "gui's" : "session's") + " stage " + std::to_string(r.stage) + "\n";
            }
            usleep(450000);
        }
    }
    std::printf("[listing] S1's process ends, S1 drops out: %d of %d presses reached another stage, %d none\n",
                drop_wrong, drop_presses, drop_none);
    std::printf("[listing] a new process's stage joins in front: %d of %d presses reached another stage, %d none\n",
                join_wrong, join_presses, join_none);
    EXPECT_EQ(drop_wrong + join_wrong, 0) << log;
    EXPECT_EQ(drop_none + join_none, 0) << "presses on the focused stage that reached no stage";

    EXPECT_EQ(g.quit(int(2 * kStartSeconds * 1000)), 0);
    EXPECT_EQ(a->quit(int(kStartSeconds * 1000)), 0);
}
