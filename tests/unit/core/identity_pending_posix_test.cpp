// Guards a saved identity against a process stopped inside the identity lock (a host frozen in a
// debugger): loads under it wait out the bound once in all, keep each saved id pending (a save writes
// it, the host log says so once per stage) and the main thread takes it as soon as the lock is free;
// an id that another live stage took meanwhile is refused for good, and the log says that too.
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "core_test_support.h"
#include "platform.h"

namespace {

std::vector<uint8_t> save(const test_stage& stage) {
    test_ostream out;
    EXPECT_TRUE(stage.ext<clap_plugin_state>(CLAP_EXT_STATE)->save(stage.plugin, &out.stream));
    return out.bytes;
}

bool load(const test_stage& stage, std::vector<uint8_t> bytes) {
    test_istream in(std::move(bytes));
    return stage.ext<clap_plugin_state>(CLAP_EXT_STATE)->load(stage.plugin, &in.stream);
}

uint64_t saved_id(const std::vector<uint8_t>& bytes) {
    uint64_t id = 0;
    for (int i = 7; i >= 0 && bytes.size() >= 16; --i)
        id = id << 8 | bytes[8 + static_cast<size_t>(i)];
    return id;
}

std::vector<uint8_t> with_id(std::vector<uint8_t> bytes, uint64_t id) {
    for (size_t i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<uint8_t>(id >> (8 * i));
    return bytes;
}

// Log lines that name `id` and contain `word`.
int log_lines(const fake_host& host, uint64_t id, const char* word) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    int n = 0;
    for (const std::string& l : host.logs)
        n += l.find(hex) != std::string::npos && l.find(word) != std::string::npos ? 1 : 0;
    return n;
}

void main_thread(const test_stage& stage) {
    stage.plugin->on_main_thread(stage.plugin);
}

// A child process stopped inside the identity lock; resumed, it lets go and ends.
struct stopped_holder {
    pid_t pid = -1;
    stopped_holder() {
        pid = fork();
        if (pid == 0) {
            if (!shm_identity_lock()) _exit(2);
            raise(SIGSTOP);
            shm_identity_unlock();
            _exit(0);
        }
        int status = 0;
        if (pid > 0 && (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))) pid = -1;
    }
    void resume() {
        kill(pid, SIGCONT);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~stopped_holder() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    stopped_holder(const stopped_holder&) = delete;
    stopped_holder& operator=(const stopped_holder&) = delete;
};

TEST(IdentityPending, SavedIdsWaitOutAStoppedHolderOnceAndAreTakenWhenItLetsGo) {
    test_segment seg("pending");
    fake_host host;
    test_stage a(host), b(host), c(host), d(host);
    ASSERT_TRUE(slot_is_shared(a.slot()));
    const std::vector<uint8_t> state = save(a);
    const test_stage* stages[] = {&a, &b, &c, &d};
    // Stage d loads c's saved id: a duplicated track, whichever takes it first keeps it.
    const uint64_t ids[] = {0x5eed000000000001, 0x5eed000000000002, 0x5eed000000000003, 0x5eed000000000003};
    uint64_t running[4];
    for (int k = 0; k < 4; ++k)
        running[k] = stages[k]->instance()->instance_id;

    stopped_holder holder;
    ASSERT_GT(holder.pid, 0);
    const int64_t t0 = clock_ns();
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(load(*stages[k], with_id(state, ids[k]))) << k;
    const int64_t took = clock_ns() - t0;
    EXPECT_GE(took, SHM_IDENTITY_WAIT_NS);
    EXPECT_LT(took, 2 * SHM_IDENTITY_WAIT_NS) << "the bound was waited out more than once";

    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        // Nothing could be checked: the stage runs as before, but its saves keep the saved id.
        EXPECT_EQ(stages[k]->instance()->instance_id, running[k]);
        EXPECT_EQ(shm_load(stages[k]->slot()->instance_id), running[k]);
        EXPECT_EQ(saved_id(save(*stages[k])), ids[k]);
    }
    EXPECT_EQ(log_lines(host, ids[0], "pending"), 1);
    EXPECT_EQ(log_lines(host, ids[2], "pending"), 2); // c and d

    // While the holder stays stopped, the main thread only tries and asks to be called again.
    sleep_ms(2 * PENDING_ID_RETRY_NS / 1000000);
    const int callbacks = host.callbacks;
    const int64_t t1 = clock_ns();
    main_thread(a);
    EXPECT_LT(clock_ns() - t1, SHM_IDENTITY_WAIT_NS) << "the main thread waited for the lock";
    EXPECT_EQ(host.callbacks, callbacks + 1);
    EXPECT_EQ(shm_load(a.slot()->instance_id), running[0]);

    holder.resume();
    for (const test_stage* s : stages)
        main_thread(*s);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(stages[k]->instance()->instance_id, ids[k]);
        EXPECT_EQ(shm_load(stages[k]->slot()->instance_id), ids[k]);
        EXPECT_EQ(saved_id(save(*stages[k])), ids[k]);
        EXPECT_EQ(log_lines(host, ids[k], "taken"), 1);
    }
    // c took the id first: d's copy is refused for good and d saves the identity it runs as.
    EXPECT_EQ(d.instance()->instance_id, running[3]);
    EXPECT_EQ(shm_load(d.slot()->instance_id), running[3]);
    EXPECT_EQ(saved_id(save(d)), running[3]);
    EXPECT_EQ(log_lines(host, ids[3], "refused"), 1);

    // Settled: more main-thread calls say nothing more.
    const size_t lines = host.logs.size();
    for (const test_stage* s : stages)
        main_thread(*s);
    EXPECT_EQ(host.logs.size(), lines);
}

TEST(IdentityPending, ANewerLoadReplacesAPendingIdAndARefusedIdIsLoggedAtOnce) {
    test_segment seg("pending-newer");
    fake_host host;
    test_stage a(host), b(host);
    const std::vector<uint8_t> state = save(a);
    const uint64_t running_b = b.instance()->instance_id;
    {
        stopped_holder holder;
        ASSERT_GT(holder.pid, 0);
        ASSERT_TRUE(load(b, with_id(state, 0x5eed00000000000a)));
        // A saved 0 keeps the pending id; a newer id replaces it; the running id ends the wait.
        ASSERT_TRUE(load(b, with_id(state, 0)));
        EXPECT_EQ(saved_id(save(b)), 0x5eed00000000000au);
        ASSERT_TRUE(load(b, with_id(state, 0x5eed00000000000b)));
        EXPECT_EQ(saved_id(save(b)), 0x5eed00000000000bu);
        ASSERT_TRUE(load(b, with_id(state, running_b)));
        EXPECT_EQ(saved_id(save(b)), running_b);
        ASSERT_TRUE(load(b, with_id(state, 0x5eed00000000000c)));
        holder.resume();
    }
    main_thread(b);
    EXPECT_EQ(shm_load(b.slot()->instance_id), 0x5eed00000000000cu);
    EXPECT_EQ(log_lines(host, 0x5eed00000000000a, "taken"), 0);
    EXPECT_EQ(log_lines(host, 0x5eed00000000000b, "taken"), 0);

    // With the lock free, an id a live stage carries is refused during the load itself, once.
    const size_t lines = host.logs.size();
    ASSERT_TRUE(load(a, with_id(state, 0x5eed00000000000c)));
    EXPECT_EQ(a.instance()->instance_id, saved_id(state));
    EXPECT_EQ(log_lines(host, 0x5eed00000000000c, "refused"), 1);
    EXPECT_EQ(host.logs.size(), lines + 1);
}

} // namespace
