// Guards the stage in Debian's Qtractor (a CLAP host whose request_callback does nothing, so
// on_main_thread never comes, but which serves timers and restarts a plug-in it is asked to):
// a session whose saved state holds Lookahead 3 ms must run it once the session is open, and a
// Lookahead changed from an editor of another process must take effect, both with the latency of
// 3 ms at 48 kHz (152 samples) instead of staying at 1.5 ms (80). Qtractor runs under its own Xvfb
// on JACK's dummy driver, with a stand-in for the kernel's ALSA sequencer (alsa_seq_stand_in.cpp);
// the stage's latency and activity are read from its slot in the shared segment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bounded_command.h"
#include "edit_queue.h"
#include "integration.h"
#include "registry.h"
#include "shm.h"
#include "xvfb.h"

namespace {

constexpr uint32_t LATENCY_1_5_MS = 80;
constexpr uint32_t LATENCY_3_MS = 152;
// Qtractor's start, its session load and JACK's first cycles take seconds on a busy machine.
constexpr double QTRACTOR_WAIT_S = 90.0;

bool executable(const char* path) {
    return access(path, X_OK) == 0;
}

// A child process: argv[0] is a path; `extra_env` entries (NAME=VALUE) are set in the child only;
// standard output and error go to `log`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& log) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    for (int i = 3; i < 1024; ++i)
        close(i);
    for (const std::string& e : extra_env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Stops a child: SIGTERM first, since a JACK server killed outright leaves its entry in JACK's
// registry of servers, which holds only a few (the next start fails with "too many servers"); SIGKILL
// after ten seconds. Qtractor itself is ended outright (`at_once`): the server drops its client.
void stop(pid_t& pid, bool at_once = false) {
    if (pid <= 0) return;
    kill(pid, at_once ? SIGKILL : SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string base64(const std::vector<uint8_t>& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t n = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? uint32_t(in[i + 2]) : 0);
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[n & 63] : '=';
    }
    return out;
}

// Bytes in the layout Qtractor keeps a plug-in's state in (Qt's qCompress): the length, big-endian,
// then a zlib stream, here of stored (uncompressed) blocks.
std::vector<uint8_t> qt_compressed(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> z;
    const uint32_t n = uint32_t(data.size());
    for (int s = 24; s >= 0; s -= 8)
        z.push_back(uint8_t(n >> s));
    z.push_back(0x78);
    z.push_back(0x01);
    size_t pos = 0;
    do {
        const size_t len = data.size() - pos < 65535 ? data.size() - pos : 65535;
        z.push_back(pos + len == data.size() ? 1 : 0);
        z.push_back(uint8_t(len));
        z.push_back(uint8_t(len >> 8));
        z.push_back(uint8_t(~len));
        z.push_back(uint8_t(~len >> 8));
        z.insert(z.end(), data.begin() + long(pos), data.begin() + long(pos + len));
        pos += len;
    } while (pos < data.size());
    uint32_t a = 1, b = 0;
    for (uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const uint32_t adler = b << 16 | a;
    for (int s = 24; s >= 0; s -= 8)
        z.push_back(uint8_t(adler >> s));
    return z;
}

// A session of one monitored audio track on the Master bus holding the module with `state`.
std::string session_xml(const std::string& dir, const std::string& module, const std::vector<uint8_t>& state) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE qtractorSession>\n"
           "<session version=\"0.9.31\" name=\"lodrin\">\n"
           " <properties><directory>" + dir + "</directory><sample-rate>48000</sample-rate></properties>\n"
           " <tracks>\n  <track name=\"Track 1\" type=\"audio\">\n"
           "   <properties><input-bus>Master</input-bus><output-bus>Master</output-bus></properties>\n"
           "   <state><mute>0</mute><solo>0</solo><record>0</record><monitor>1</monitor>"
           "<gain>1</gain><panning>0</panning></state>\n"
           "   <clips/>\n   <plugins>\n    <plugin type=\"CLAP\">\n"
           "     <filename>" + module + "</filename>\n     <index>0</index>\n     <label>Lodrin</label>\n"
           "     <preset></preset>\n     <direct-access-param>-1</direct-access-param>\n"
           "     <activated>1</activated>\n"
           "     <configs><config key=\"state\">" + base64(qt_compressed(state)) + "</config></configs>\n"
           "     <params/>\n     <controllers/>\n    </plugin>\n   </plugins>\n  </track>\n </tracks>\n</session>\n";
}

// The active stage of process `pid` in the shared segment, or null.
shm_slot* active_stage_of(pid_t pid) {
    for (int32_t i = 0; i < SHM_SLOT_COUNT; ++i) {
        shm_slot* s = slot_by_index(i);
        if (s && shm_load(s->in_use) == 1 && shm_load(s->owner_pid) == uint32_t(pid) && shm_load(s->active) == 1)
            return s;
    }
    return nullptr;
}

// One Xvfb, one JACK server and one shared segment for the suite (this process maps the segment once,
// for good); one Qtractor per test.
class qtractor_session : public ::testing::Test {
  protected:
    static std::string dir;
    static std::string display;
    static std::string skip_reason;
    static pid_t jackd;
    pid_t qtractor = -1;

    static void SetUpTestSuite() {
        host_set_thread_role(HOST_THREAD_MAIN);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        skip_reason = "a module built with a sanitizer cannot be loaded by a host built without it";
        return;
#endif
        for (const char* p : {"/usr/bin/qtractor", "/usr/bin/jackd", "/usr/bin/Xvfb"})
            if (!executable(p)) skip_reason = std::string(p) + " is not installed";
        if (!skip_reason.empty()) return;
        dir = std::string(LODRIN_TEST_TMP) + "/qtractor-" + std::to_string(getpid());
        std::system(("rm -rf " + dir).c_str());
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/run").c_str(), 0700);
        mkdir((dir + "/home").c_str(), 0700);
        // Qtractor, lodrin-host and this process meet in one segment of a runtime folder of the test's
        // own, and Qtractor keeps its settings in a home of the test's own.
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("LODRIN_SHM", (std::string(integration_shm_name()) + "-qt").c_str(), 1);
        registry_lock();
        shm_open();
        registry_unlock();

        // The X server every gui test uses: it is known to accept connections once it is started.
        if (xvfb_start()) display = xvfb_display();

        const std::string jack_name = "lodrin-qt-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", jack_name.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        jackd = spawn({"/usr/bin/jackd", "-n", jack_name, "-d", "dummy", "-r", "48000", "-p", "512"}, {},
                      dir + "/jackd.log");
    }

    static void TearDownTestSuite() {
        stop(jackd);
        xvfb_stop();
        integration_unlink_shm((std::string(integration_shm_name()) + "-qt").c_str());
    }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        ASSERT_TRUE(shm_is_shared());
        ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    }

    void TearDown() override { stop(qtractor, true); }

    // A saved state of a stage with the given Lookahead, written by lodrin-host.
    std::vector<uint8_t> saved_state(const char* lookahead) {
        const std::string file = dir + "/state-" + lookahead;
        const run_result r = run_bounded(std::string(LODRIN_TEST_HOST) + " state save " + file + " --module " +
                                             integration_module_path() + " --set Lookahead=" + lookahead,
                                         dir + "/out", dir + "/err");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string bytes = slurp(file);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    // Opens a session holding the module with `state` in a new Qtractor, and waits for its stage to
    // run. Returns the stage's slot, or null after the bound.
    shm_slot* open_session(const std::vector<uint8_t>& state, const char* name) {
        stop(qtractor, true);
        const std::string path = dir + "/" + name + ".qtr";
        std::ofstream(path) << session_xml(dir, integration_module_path(), state);
        qtractor = spawn({"/usr/bin/qtractor", path},
                         {"DISPLAY=" + display, "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/home/.config",
                          "QT_QPA_PLATFORM=xcb", std::string("LD_PRELOAD=") + LODRIN_TEST_SEQ_STAND_IN},
                         dir + "/" + name + ".log");
        shm_slot* slot = nullptr;
        EXPECT_TRUE(poll_until([&] { return (slot = active_stage_of(qtractor)) != nullptr; },
                               [&] { return "Qtractor ran no stage; its log:\n" + slurp(dir + "/" + name + ".log"); },
                               QTRACTOR_WAIT_S, 100));
        return slot;
    }
};

std::string qtractor_session::dir;
std::string qtractor_session::display;
std::string qtractor_session::skip_reason;
pid_t qtractor_session::jackd = -1;

} // namespace

TEST_F(qtractor_session, a_saved_lookahead_runs_once_the_session_is_open) {
    shm_slot* slot = open_session(saved_state("3"), "saved");
    ASSERT_NE(slot, nullptr);
    uint32_t latency = 0;
    EXPECT_TRUE(poll_until([&] { return (latency = shm_load(slot->latency)) == LATENCY_3_MS; },
                           [&] { return "the stage runs latency " + std::to_string(latency); }, QTRACTOR_WAIT_S, 100));
    EXPECT_EQ(slot_value(slot, PARAM_LOOKAHEAD), 3.0);
}

TEST_F(qtractor_session, a_lookahead_edited_in_another_process_takes_effect) {
    shm_slot* slot = open_session(saved_state("1.5"), "edited");
    ASSERT_NE(slot, nullptr);
    // The track is monitored, so Qtractor processes the stage from the start.
    const uint32_t calls = shm_load(slot->timing_count);
    ASSERT_TRUE(poll_until([&] { return shm_load(slot->timing_count) - calls >= 20; },
                           [&] { return std::string("Qtractor does not process the stage"); }, QTRACTOR_WAIT_S, 100));
    EXPECT_EQ(shm_load(slot->latency), LATENCY_1_5_MS);

    // The edit, as an editor in another process makes it.
    slot_begin_gesture(slot, PARAM_LOOKAHEAD);
    slot_set_value(slot, PARAM_LOOKAHEAD, 3.0);
    slot_end_gesture(slot, PARAM_LOOKAHEAD);
    uint32_t latency = 0;
    EXPECT_TRUE(poll_until([&] { return (latency = shm_load(slot->latency)) == LATENCY_3_MS; },
                           [&] { return "the stage runs latency " + std::to_string(latency); }, QTRACTOR_WAIT_S, 100));
}
