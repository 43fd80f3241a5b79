// A stand-in for the kernel's ALSA sequencer, preloaded into Qtractor by qtractor_session_test.cpp:
// containers and build machines have no /dev/snd/seq, and Qtractor refuses to open a session when
// its MIDI engine cannot start. Every call on a sequencer handle succeeds and no event ever
// arrives; the information records (their sizes, getters and setters) stay libasound's own, so only
// the calls that take a handle are replaced here. Nothing of the plug-in is involved.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {
int never_ready[2] = {-1, -1}; // a pipe nothing is written to: the descriptor the engine polls
char handle;                   // the one handle handed out
} // namespace

#define STAND_IN __attribute__((visibility("default")))

extern "C" {
STAND_IN int snd_seq_open(void** h, const char*, int, int) {
    if (never_ready[0] < 0 && pipe(never_ready) != 0) return -ENOMEM;
    *h = &handle;
    return 0;
}
STAND_IN int snd_seq_close(void*) { return 0; }
STAND_IN int snd_seq_client_id(void*) { return 128; }
STAND_IN int snd_seq_set_client_name(void*, const char*) { return 0; }
STAND_IN int snd_seq_alloc_queue(void*) { return 0; }
STAND_IN int snd_seq_free_queue(void*, int) { return 0; }
STAND_IN int snd_seq_control_queue(void*, int, int, int, void*) { return 0; }
STAND_IN int snd_seq_create_simple_port(void*, const char*, unsigned, unsigned) {
    static int next;
    return next++;
}
STAND_IN int snd_seq_delete_simple_port(void*, int) { return 0; }
STAND_IN int snd_seq_drain_output(void*) { return 0; }
STAND_IN int snd_seq_drop_input(void*) { return 0; }
STAND_IN int snd_seq_drop_output(void*) { return 0; }
STAND_IN int snd_seq_event_input(void*, void** ev) {
    *ev = nullptr;
    return -EAGAIN;
}
STAND_IN int snd_seq_event_input_pending(void*, int) { return 0; }
STAND_IN int snd_seq_event_output(void*, void*) { return 0; }
STAND_IN int snd_seq_event_output_direct(void*, void*) { return 0; }
STAND_IN int snd_seq_get_any_client_info(void*, int, void*) { return -ENOENT; }
STAND_IN int snd_seq_get_any_port_info(void*, int, int, void*) { return -ENOENT; }
STAND_IN int snd_seq_get_port_info(void*, int, void*) { return 0; }
STAND_IN int snd_seq_set_port_info(void*, int, void*) { return 0; }
STAND_IN int snd_seq_get_queue_status(void*, int, void*) { return 0; }
STAND_IN int snd_seq_get_queue_tempo(void*, int, void*) { return 0; }
STAND_IN int snd_seq_set_queue_tempo(void*, int, void*) { return 0; }
STAND_IN int snd_seq_set_queue_timer(void*, int, void*) { return 0; }
STAND_IN int snd_seq_poll_descriptors_count(void*, short) { return 1; }
STAND_IN int snd_seq_poll_descriptors(void*, pollfd* fds, unsigned int space, short events) {
    if (space < 1) return 0;
    fds[0] = pollfd{never_ready[0], events, 0};
    return 1;
}
STAND_IN int snd_seq_query_next_client(void*, void*) { return -ENOENT; }
STAND_IN int snd_seq_query_next_port(void*, void*) { return -ENOENT; }
STAND_IN int snd_seq_query_port_subscribers(void*, void*) { return -ENOENT; }
STAND_IN int snd_seq_remove_events(void*, void*) { return 0; }
STAND_IN int snd_seq_subscribe_port(void*, void*) { return 0; }
STAND_IN int snd_seq_unsubscribe_port(void*, void*) { return 0; }
STAND_IN int snd_timer_query_open(void**, const char*, int) { return -ENOENT; }
}
