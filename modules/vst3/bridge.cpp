// The bridge between one VST3 component/controller pair and the CLAP plug-in inside this module: the
// CLAP host it is to the plug-in, the value conversions, the edit ring, the run-loop adapters and the
// plug-in's restart in place.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform.h"
#include "wrapper.h"

namespace {

// Stored in each bridge by wrapper_bridge_create before the plug-in is made, and zeroed just
// before the bridge is deleted; bridge_of turns away any host_data whose record does not carry it.
constexpr uint32_t BRIDGE_MAGIC = 0x4C564233; // "LVB3"

// How long a restart in place waits for the audio thread's current call to end: far longer than any
// block takes; a call that runs longer means a stalled audio thread, and the host restarts instead.
// A call usually ends within microseconds, so the wait yields the processor at first and sleeps only
// after that (every call meanwhile is a gap of silence).
constexpr int64_t RESTART_WAIT_NS = 1000000000;
// The first 1000 polls of the restart wait only yield the processor; every poll after that sleeps
// 1 ms.
constexpr uint32_t RESTART_WAIT_YIELDS = 1000;
// A count bound next to the 1 s clock bound: 1000 yields plus 2000 sleeps of 1 ms end the wait
// even if clock_ns never moves past the start.
constexpr uint32_t RESTART_WAIT_POLLS = 3000; // a bound of its own, should the clock stand still

// ---- live bridges ------------------------------------------------------------------------------

std::mutex live_lock;
// Every bridge alive in the process, guarded by live_lock; a null slot is free.
// wrapper_bridge_is_live, wrapper_bridges_retain and wrapper_bridge_update_all_ticks walk this
// table.
wrapper_bridge* live[256];
// A copy of the parameter table of the bridge created last, written under live_lock;
// wrapper_params_cache hands out its address.
wrapper_params params_cache;

// Takes the first free slot; with all 256 taken, b stays unlisted, so wrapper_bridge_is_live
// reports false for it and wrapper_bridges_retain never returns it.
void live_add(wrapper_bridge* b) {
    std::lock_guard<std::mutex> g(live_lock);
    for (auto& p : live)
        if (!p) {
            p = b;
            return;
        }
}

// Clears every slot that holds b, not only the first.
void live_remove(wrapper_bridge* b) {
    std::lock_guard<std::mutex> g(live_lock);
    for (auto& p : live)
        if (p == b) p = nullptr;
}

// Maps the clap_host back to its bridge through host_data. A null host, a null host_data or a
// record without BRIDGE_MAGIC gives nullptr, which each host callback below turns into a no-op or
// a false.
wrapper_bridge* bridge_of(const clap_host* h) {
    if (!h) return nullptr;
    auto* b = static_cast<wrapper_bridge*>(h->host_data);
    return b && b->magic == BRIDGE_MAGIC ? b : nullptr;
}

// ---- the host object's requests ------------------------------------------------------------------

void host_request_restart(const clap_host* h) {
    // Only raises a flag; wrapper_bridge_serve_restart takes it with exchange(0), so several
    // requests before it runs become one restart.
    if (wrapper_bridge* b = bridge_of(h)) b->want_restart.store(1);
}
void host_request_process(const clap_host*) {}
// Served by wrapper_bridge_service, which calls on_main_thread once however many requests came in
// between.
void host_request_callback(const clap_host* h) {
    if (wrapper_bridge* b = bridge_of(h)) b->want_callback.store(1);
}

// Only a rescan of values or of everything raises want_values; rescans of texts or infos alone are
// ignored.
void params_rescan(const clap_host* h, clap_param_rescan_flags flags) {
    if (wrapper_bridge* b = bridge_of(h))
        if (flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL)) b->want_values.store(1);
}
void params_clear(const clap_host*, clap_id, clap_param_clear_flags) {}
// Taken by wrapper_bridge_service: flushed at once when the plug-in is inactive, otherwise left to
// the next process call.
void params_request_flush(const clap_host* h) {
    if (wrapper_bridge* b = bridge_of(h)) b->want_flush.store(1);
}
constexpr clap_host_params host_params = {
    .rescan = params_rescan, .clear = params_clear, .request_flush = params_request_flush};

void state_mark_dirty(const clap_host* h) {
    if (wrapper_bridge* b = bridge_of(h)) b->want_dirty.store(1);
}
constexpr clap_host_state host_state = {.mark_dirty = state_mark_dirty};

// A latency change always comes with a restart request (the plug-in asks through request_restart).
void latency_changed(const clap_host*) {}
constexpr clap_host_latency host_latency = {.changed = latency_changed};

// VST3 gives a plug-in no log of its host's: what the user must hear of (warnings and worse) goes to
// the host process's standard error.
void log_log(const clap_host*, clap_log_severity severity, const char* msg) {
    // Messages below CLAP_LOG_WARNING and null messages are dropped; each kept one is prefixed and
    // ends in a newline.
    if (severity >= CLAP_LOG_WARNING && msg) std::fprintf(stderr, "Lodrin: %s\n", msg);
}
constexpr clap_host_log host_log = {.log = log_log};

void gui_resize_hints_changed(const clap_host*) {}
// True only when a view has set a resize callback and that callback accepts the size; w and hh
// pass through unchanged.
bool gui_request_resize(const clap_host* h, uint32_t w, uint32_t hh) {
    wrapper_bridge* b = bridge_of(h);
    return b && b->view_resize && b->view_resize(b->view, w, hh);
}
// Show and hide requests are always refused.
bool gui_request_show(const clap_host*) { return false; }
bool gui_request_hide(const clap_host*) { return false; }
void gui_closed(const clap_host*, bool) {}
constexpr clap_host_gui host_gui = {.resize_hints_changed = gui_resize_hints_changed,
                                    .request_resize = gui_request_resize,
                                    .request_show = gui_request_show,
                                    .request_hide = gui_request_hide,
                                    .closed = gui_closed};

} // namespace

// ---- run-loop adapters -----------------------------------------------------------------------------

// An ITimerHandler / IEventHandler owned by the bridge; the host's run loop holds references on it.
struct wrapper_timer final : vst3::ITimerHandler {
    // Starts at 1: that reference belongs to the bridge's timers slot; a run loop that holds the
    // handler adds its own through addRef.
    std::atomic<uint32_t> refs{1};
    // Cleared before the slot's reference is released, so a tick from a run loop that still holds
    // the handler reaches no bridge.
    wrapper_bridge* bridge;
    clap_id id;
    uint32_t period_ms;
    // True only while the current run_loop has accepted registerTimer for this handler;
    // timer_detach clears it.
    bool registered = false;
    // Asked for while the plug-in has no editor (in init, or anew when its editor closes): the plug-in's
    // stand-in for on_main_thread, for hosts that never call it. This bridge calls on_main_thread from
    // its own tick, so the timer stays off the host's loops (a loop is only lent while a view lives).
    bool parked = false;

    // FUnknown and ITimerHandler both resolve to the same base pointer through wrapper_query.
    vst3::tresult VST3_API queryInterface(const char* iid, void** obj) override {
        vst3::ITimerHandler* base = this;
        const wrapper_iface rows[] = {{&vst3::FUnknown::iid, base}, {&vst3::ITimerHandler::iid, base}};
        return wrapper_query(base, iid, obj, rows);
    }
    vst3::uint32 VST3_API addRef() override { return ++refs; }
    vst3::uint32 VST3_API release() override {
        return wrapper_release(this, refs, [] {});
    }
    // Passes the tick on with the CLAP id the plug-in was given; does nothing once the bridge
    // pointer, the plug-in or its timer extension is gone, as after wrapper_bridge_retire.
    void VST3_API onTimer() override {
        wrapper_bridge* b = bridge;
        if (b && b->plugin && b->timer_support) b->timer_support->on_timer(b->plugin, id);
    }
};

// The same ownership scheme as wrapper_timer, for a descriptor the plug-in registered: one
// reference held by the bridge's fds slot, bridge cleared before release.
struct wrapper_fd final : vst3::IEventHandler {
    std::atomic<uint32_t> refs{1};
    wrapper_bridge* bridge;
    int fd;
    // As last given by fd_register or fd_modify.
    clap_posix_fd_flags flags;
    bool registered = false;

    vst3::tresult VST3_API queryInterface(const char* iid, void** obj) override {
        vst3::IEventHandler* base = this;
        const wrapper_iface rows[] = {{&vst3::FUnknown::iid, base}, {&vst3::IEventHandler::iid, base}};
        return wrapper_query(base, iid, obj, rows);
    }
    vst3::uint32 VST3_API addRef() override { return ++refs; }
    vst3::uint32 VST3_API release() override {
        return wrapper_release(this, refs, [] {});
    }
    // The run loop's notice reaches the plug-in as a read event on descriptor f.
    void VST3_API onFDIsSet(vst3::FileDescriptor f) override {
        wrapper_bridge* b = bridge;
        if (b && b->plugin && b->posix_fd) b->posix_fd->on_fd(b->plugin, f, CLAP_POSIX_FD_READ);
    }
};

namespace {

// Registers only when a loop is lent, the handler is not yet registered and the timer is not
// parked; a refused registerTimer leaves registered false, so the next attach tries again.
void timer_attach(wrapper_bridge* b, wrapper_timer* t) {
    if (b->run_loop && !t->registered && !t->parked)
        t->registered = b->run_loop->registerTimer(t, t->period_ms) == vst3::kResultOk;
}
// registered is cleared even without a loop, so attaching to a later loop registers the handler
// afresh.
void timer_detach(wrapper_bridge* b, wrapper_timer* t) {
    if (b->run_loop && t->registered) b->run_loop->unregisterTimer(t);
    t->registered = false;
}
void fd_attach(wrapper_bridge* b, wrapper_fd* f) {
    // Descriptors have no parked state: they join any loop that is lent.
    if (b->run_loop && !f->registered) f->registered = b->run_loop->registerEventHandler(f, f->fd) == vst3::kResultOk;
}
void fd_detach(wrapper_bridge* b, wrapper_fd* f) {
    if (b->run_loop && f->registered) b->run_loop->unregisterEventHandler(f);
    f->registered = false;
}

// False for an unknown host, a null id, a failed allocation, or when every slot of b->timers is
// taken.
bool timer_register(const clap_host* h, uint32_t period_ms, clap_id* id) {
    wrapper_bridge* b = bridge_of(h);
    if (!b || !id) return false;
    for (auto& slot : b->timers) {
        if (slot) continue;
        auto* t = new (std::nothrow) wrapper_timer();
        if (!t) return false;
        t->bridge = b;
        // Ids come from a per-bridge counter that starts at 1, so an id is not handed out twice by
        // one bridge.
        t->id = b->next_timer_id++;
        // A period of 0 ms becomes 1 ms.
        t->period_ms = period_ms ? period_ms : 1;
        // Parked while no plug-in is stored yet (a call from inside init, before b->plugin is set)
        // or while no editor view exists and none is being created.
        t->parked = b->plugin == nullptr || (b->gui_views == 0 && !b->creating_gui);
        slot = t;
        timer_attach(b, t);
        *id = t->id;
        return true;
    }
    return false;
}

// Detach from the loop, cut the back pointer, then drop the slot's reference; false when no timer
// has this id.
bool timer_unregister(const clap_host* h, clap_id id) {
    wrapper_bridge* b = bridge_of(h);
    if (!b) return false;
    for (auto& slot : b->timers) {
        if (slot && slot->id == id) {
            timer_detach(b, slot);
            slot->bridge = nullptr;
            slot->release();
            slot = nullptr;
            return true;
        }
    }
    return false;
}
constexpr clap_host_timer_support host_timer = {.register_timer = timer_register,
                                                .unregister_timer = timer_unregister};

// False for a negative descriptor, for one already registered, for a failed allocation or when no
// slot is free.
bool fd_register(const clap_host* h, int fd, clap_posix_fd_flags flags) {
    wrapper_bridge* b = bridge_of(h);
    if (!b || fd < 0) return false;
    for (auto& slot : b->fds)
        if (slot && slot->fd == fd) return false;
    for (auto& slot : b->fds) {
        if (slot) continue;
        auto* f = new (std::nothrow) wrapper_fd();
        if (!f) return false;
        f->bridge = b;
        f->fd = fd;
        f->flags = flags;
        slot = f;
        fd_attach(b, f);
        return true;
    }
    return false;
}
// Only the stored flags change; the run-loop registration stays as it was.
bool fd_modify(const clap_host* h, int fd, clap_posix_fd_flags flags) {
    wrapper_bridge* b = bridge_of(h);
    if (!b) return false;
    for (auto& slot : b->fds)
        if (slot && slot->fd == fd) {
            slot->flags = flags;
            return true;
        }
    return false;
}
// Same teardown order as timer_unregister.
bool fd_unregister(const clap_host* h, int fd) {
    wrapper_bridge* b = bridge_of(h);
    if (!b) return false;
    for (auto& slot : b->fds) {
        if (slot && slot->fd == fd) {
            fd_detach(b, slot);
            slot->bridge = nullptr;
            slot->release();
            slot = nullptr;
            return true;
        }
    }
    return false;
}
constexpr clap_host_posix_fd_support host_fd = {
    .register_fd = fd_register, .modify_fd = fd_modify, .unregister_fd = fd_unregister};

// Seven host extensions are offered; any other id, or a host that bridge_of rejects, gives
// nullptr.
const void* host_get_extension(const clap_host* h, const char* id) {
    if (!bridge_of(h) || !id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &host_params;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &host_state;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &host_latency;
    if (!std::strcmp(id, CLAP_EXT_LOG)) return &host_log;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &host_gui;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &host_timer;
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &host_fd;
    return nullptr;
}

// ---- output events -> ring ---------------------------------------------------------------------

bool ring_push(wrapper_bridge* b, const wrapper_edit& e) {
    // Producer side of the edit ring. Both counters run free and the unsigned difference w - r is
    // the fill level, so 32-bit wraparound is harmless: w = 5 after wrapping and r = 4294967295
    // give w - r = 6 entries.
    uint32_t w = b->ring_write.load(std::memory_order_relaxed);
    uint32_t r = b->ring_read.load(std::memory_order_acquire);
    // On a full ring the edit is dropped and false goes back, through out_try_push, to the
    // plug-in.
    if (w - r >= WRAPPER_EDIT_RING) return false;
    // Masking picks slot w modulo the ring size only when WRAPPER_EDIT_RING is a power of two.
    b->ring[w & (WRAPPER_EDIT_RING - 1)] = e;
    // The release store makes the slot's contents visible before wrapper_bridge_take_edit can see
    // the new write index.
    b->ring_write.store(w + 1, std::memory_order_release);
    return true;
}

// A value of the plug-in as a point of the host's output parameter changes; false when the host's
// list takes no more.
bool out_change_push(wrapper_bridge* b, const clap_event_param_value* p) {
    // Parameters outside the bridge's table are discarded but reported as taken.
    const int32_t i = wrapper_param_index(&b->table, p->param_id);
    if (i < 0) return true;
    vst3::ParamID id = p->param_id;
    vst3::int32 index = 0;
    vst3::IParamValueQueue* q = b->out_changes->addParameterData(&id, &index);
    if (!q) return false;
    vst3::int32 at = 0;
    // Times above 0x7FFFFFFF become offset 0 instead of a negative int32; 0x80000000 gives 0.
    const vst3::int32 offset = p->header.time > 0x7FFFFFFFu ? 0x7FFFFFFF : vst3::int32(p->header.time);
    // The point is written in normalised form, converted with the bridge's own table.
    return q->addPoint(offset, wrapper_to_normalised(&b->table, i, p->value), &at) == vst3::kResultOk;
}

bool out_try_push(const clap_output_events* list, const clap_event_header* ev) {
    auto* b = static_cast<wrapper_bridge*>(list->ctx);
    // Events outside the core event space, or with no bridge in the list's context, are refused.
    if (!b || !ev || ev->space_id != CLAP_CORE_EVENT_SPACE_ID) return false;
    wrapper_edit e{};
    // With no tick to hand them to the component handler, the plug-in's values go to the host
    // through the processor's own channel; its gestures then have nobody to go to.
    if (b->out_changes) {
        // A value change goes to the host's output queue first; if the queue takes no more, it
        // falls through to the edit ring below.
        if (ev->type == CLAP_EVENT_PARAM_VALUE && ev->size >= sizeof(clap_event_param_value) &&
            out_change_push(b, reinterpret_cast<const clap_event_param_value*>(ev)))
            return true;
        // With an output queue present, gestures are discarded and reported as taken.
        if (ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || ev->type == CLAP_EVENT_PARAM_GESTURE_END) return true;
    }
    // Each event's size is checked against the struct it is read as before the cast.
    if (ev->type == CLAP_EVENT_PARAM_VALUE && ev->size >= sizeof(clap_event_param_value)) {
        const auto* p = reinterpret_cast<const clap_event_param_value*>(ev);
        e = wrapper_edit{ev->type, p->param_id, p->value};
    } else if ((ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || ev->type == CLAP_EVENT_PARAM_GESTURE_END) &&
               ev->size >= sizeof(clap_event_param_gesture)) {
        const auto* g = reinterpret_cast<const clap_event_param_gesture*>(ev);
        e = wrapper_edit{ev->type, g->param_id, 0.0};
    } else {
        return true; // nothing else reaches a VST3 host from here
    }
    // Only value and gesture events reach the ring; false when it is full.
    return ring_push(b, e);
}

// The parameter's unit: the word after the last space that the plug-in's texts for the minimum and
// the maximum share ("-24.0 dB" and "24.0 dB" give "dB"); none when they differ.
void derive_unit(wrapper_bridge* b, uint32_t i) {
    // Emptied first, so every early return leaves the parameter without a unit.
    wrapper_params& t = b->table;
    t.units[i][0] = 0;
    if (!b->params->value_to_text) return;
    char lo[64] = "", hi[64] = "";
    // Texts for the minimum and maximum values; if either call fails there is no unit.
    if (!b->params->value_to_text(b->plugin, t.info[i].id, t.info[i].min_value, lo, sizeof(lo)) ||
        !b->params->value_to_text(b->plugin, t.info[i].id, t.info[i].max_value, hi, sizeof(hi)))
        return;
    // Forces a terminator should the plug-in have filled the buffer without one.
    lo[sizeof(lo) - 1] = hi[sizeof(hi) - 1] = 0;
    const char* a = std::strrchr(lo, ' ');
    const char* c = std::strrchr(hi, ' ');
    // Compares the tails from the last space on; no space in either text, different tails or a
    // trailing space give no unit.
    if (!a || !c || std::strcmp(a, c) != 0 || !a[1]) return;
    // A word with any digit gives no unit, so a number after the last space is never taken for
    // one.
    for (const char* p = a + 1; *p; ++p)
        if (*p >= '0' && *p <= '9') return;
    wrapper_copy(t.units[i], a + 1, sizeof(t.units[i]));
}

} // namespace

// ---- public -------------------------------------------------------------------------------------

void wrapper_copy(char* out, const char* in, uint32_t cap) {
    // Copies at most cap - 1 bytes and always terminates when cap > 0; a null input gives an empty
    // string. With cap 4, "abcdef" gives "abc".
    if (!out || cap == 0) return;
    uint32_t i = 0;
    if (in)
        for (; i + 1 < cap && in[i]; ++i) out[i] = in[i];
    out[i] = 0;
}

// Decodes lead byte plus continuation bytes; decoding of a character stops at the first byte that
// is not a continuation and keeps the bits gathered so far.
void wrapper_utf8_to_16(const char* in, vst3::char16* out, uint32_t cap) {
    if (!out || cap == 0) return;
    uint32_t n = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in ? in : "");
    while (*s && n + 1 < cap) {
        uint32_t c = *s++;
        // Example: E2 82 AC gives extra 2 and c = 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82
        // << 6) | 0x2C = 0x20AC.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // 0x3F >> extra keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3
        // continuation bytes.
        if (extra) c &= 0x3Fu >> extra;
        for (int k = 0; k < extra && (*s & 0xC0) == 0x80; ++k) c = (c << 6) | (*s++ & 0x3F);
        // Above 0xFFFF a surrogate pair is written, or conversion stops if the pair leaves no room
        // for the terminator. 0x1F600 - 0x10000 = 0xF600 gives 0xD800 + 0x3D = 0xD83D and 0xDC00 +
        // 0x200 = 0xDE00.
        if (c >= 0x10000) {
            if (n + 2 >= cap) break;
            c -= 0x10000;
            out[n++] = vst3::char16(0xD800 + (c >> 10));
            out[n++] = vst3::char16(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = vst3::char16(c);
        }
    }
    out[n] = 0;
}

// Reads at most 128 units; a high surrogate directly followed by a low one is joined, every other
// unit, a lone surrogate too, is encoded as it stands.
void wrapper_utf16_to_8(const vst3::char16* in, char* out, uint32_t cap) {
    if (!out || cap == 0) return;
    uint32_t n = 0;
    // A host's string ends at its terminator; at most a String128's worth is read in any case.
    for (uint32_t i = 0; in && in[i] && i < 128; ++i) {
        uint32_t c = in[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < 128 && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
            // Example: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        char buf[4];
        int len = 0;
        if (c < 0x80) {
            buf[len++] = char(c);
        } else if (c < 0x800) {
            buf[len++] = char(0xC0 | (c >> 6));
            buf[len++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buf[len++] = char(0xE0 | (c >> 12));
            buf[len++] = char(0x80 | ((c >> 6) & 0x3F));
            buf[len++] = char(0x80 | (c & 0x3F));
        } else {
            buf[len++] = char(0xF0 | (c >> 18));
            buf[len++] = char(0x80 | ((c >> 12) & 0x3F));
            buf[len++] = char(0x80 | ((c >> 6) & 0x3F));
            buf[len++] = char(0x80 | (c & 0x3F));
        }
        // A character that would not fit together with the terminator ends the output, so none is
        // cut into partial bytes.
        if (n + uint32_t(len) + 1 > cap) break;
        for (int k = 0; k < len; ++k) out[n++] = buf[k];
    }
    out[n] = 0;
}

// Always instantiates the factory's first plug-in, with the bridge as its host; host_data points
// back at the bridge so the callbacks above can find it, even from inside create_plugin or init.
wrapper_bridge* wrapper_bridge_create() {
    const auto* factory = static_cast<const clap_plugin_factory*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!factory || factory->get_plugin_count(factory) < 1) return nullptr;
    const clap_plugin_descriptor* desc = factory->get_plugin_descriptor(factory, 0);
    if (!desc || !desc->id) return nullptr;

    auto* b = new (std::nothrow) wrapper_bridge();
    if (!b) return nullptr;
    // Set before create_plugin so bridge_of accepts calls made during init; b->plugin is still
    // null then, which timer_register reads as parked.
    b->magic = BRIDGE_MAGIC;
    b->refs.store(1);
    b->next_timer_id = 1;
    b->host.clap_version = CLAP_VERSION;
    b->host.host_data = b;
    b->host.name = "Lodrin VST3";
    b->host.vendor = "Tovarin";
    b->host.url = "";
    b->host.version = "1.0.1";
    b->host.get_extension = host_get_extension;
    b->host.request_restart = host_request_restart;
    b->host.request_process = host_request_process;
    b->host.request_callback = host_request_callback;

    const clap_plugin* p = factory->create_plugin(factory, &b->host, desc->id);
    if (!p) {
        delete b;
        return nullptr;
    }
    // On a failed init the plug-in is destroyed; either failure frees the bridge without ever
    // listing it.
    if (!p->init(p)) {
        p->destroy(p);
        delete b;
        return nullptr;
    }
    b->plugin = p;
    b->params = static_cast<const clap_plugin_params*>(p->get_extension(p, CLAP_EXT_PARAMS));
    b->state = static_cast<const clap_plugin_state*>(p->get_extension(p, CLAP_EXT_STATE));
    b->latency = static_cast<const clap_plugin_latency*>(p->get_extension(p, CLAP_EXT_LATENCY));
    b->gui = static_cast<const clap_plugin_gui*>(p->get_extension(p, CLAP_EXT_GUI));
    b->timer_support = static_cast<const clap_plugin_timer_support*>(p->get_extension(p, CLAP_EXT_TIMER_SUPPORT));
    b->posix_fd = static_cast<const clap_plugin_posix_fd_support*>(p->get_extension(p, CLAP_EXT_POSIX_FD_SUPPORT));
    if (b->params) {
        uint32_t n = b->params->count(p);
        // At most WRAPPER_MAX_PARAMS of the plug-in's parameters are examined; t.n counts only
        // those kept, so table rows and plug-in indices part ways after the first skip.
        if (n > WRAPPER_MAX_PARAMS) n = WRAPPER_MAX_PARAMS;
        for (uint32_t i = 0; i < n; ++i) {
            wrapper_params& t = b->table;
            // get_info writes straight into the next free row; a rejected row is overwritten by
            // the next parameter.
            if (!b->params->get_info(p, i, &t.info[t.n])) continue;
            clap_param_info& in = t.info[t.n];
            in.name[CLAP_NAME_SIZE - 1] = 0;
            // VST3 ids stop at 0x7FFFFFFF, and the controller ids above the CC base are the wrapper's.
            if (in.id > 0x7FFFFFFFu || (in.id >= WRAPPER_CC_PARAM_BASE && in.id < WRAPPER_CC_PARAM_BASE + WRAPPER_CC_COUNT))
                continue;
            // Drops a row whose maximum is below its minimum or where a bound is NaN, as the
            // negated comparison is then true.
            if (!(in.max_value >= in.min_value)) continue;
            // Runs before ++t.n, while row t.n holds this parameter.
            derive_unit(b, t.n);
            ++t.n;
        }
    }
    {
        std::lock_guard<std::mutex> g(live_lock);
        // Replaces whatever table an earlier bridge left in the cache.
        params_cache = b->table;
    }
    // Listed only once the plug-in and its table are complete.
    live_add(b);
    return b;
}

void wrapper_bridge_retain(wrapper_bridge* b) {
    if (b) b->refs.fetch_add(1);
}

// Ends the plug-in from the outside in (editor, processing, activation, instance) and clears the
// plug-in and its extension pointers; functions that check b->plugin then treat the bridge as
// empty.
void wrapper_bridge_retire(wrapper_bridge* b) {
    if (!b) return;
    const clap_plugin* p = b->plugin;
    if (p) {
        // The editor is destroyed only while a view exists.
        if (b->gui && b->gui_views) b->gui->destroy(p);
        if (b->processing.load()) p->stop_processing(p);
        if (b->active.load()) p->deactivate(p);
        p->destroy(p);
    }
    b->processing.store(0);
    b->active.store(0);
    b->gui_views = 0;
    b->gui_attached = nullptr;
    b->view = nullptr;
    b->view_resize = nullptr;
    b->plugin = nullptr;
    b->params = nullptr;
    b->state = nullptr;
    b->latency = nullptr;
    b->gui = nullptr;
    b->timer_support = nullptr;
    b->posix_fd = nullptr;
}

// Only the first successor is kept; a null old, a link to itself or a second call is ignored. The
// old bridge holds a reference on next until it is released.
void wrapper_bridge_set_successor(wrapper_bridge* old, wrapper_bridge* next) {
    if (!old || old == next || old->successor) return;
    wrapper_bridge_retain(next);
    old->successor = next;
}

void wrapper_bridge_release(wrapper_bridge* b) {
    // Only the call that brings refs from 1 to 0 goes on; it leaves the live list first so
    // wrapper_bridges_retain cannot hand the bridge out again, then retires the plug-in.
    if (!b || b->refs.fetch_sub(1) != 1) return;
    live_remove(b);
    wrapper_bridge_retire(b);
    // Drops the reference taken in wrapper_bridge_set_successor; a chain of successors is released
    // recursively.
    wrapper_bridge_release(b->successor);
    // Whatever the plug-in left registered goes now.
    wrapper_bridge_set_run_loop(b, nullptr);
    for (auto& t : b->timers)
        if (t) {
            // The back pointer goes before the release, in case the run loop still holds the
            // handler and fires later.
            t->bridge = nullptr;
            t->release();
            t = nullptr;
        }
    for (auto& f : b->fds)
        if (f) {
            f->bridge = nullptr;
            f->release();
            f = nullptr;
        }
    b->magic = 0;
    delete b;
}

// Hands out the shared cache; its contents are replaced whenever another bridge is created.
const wrapper_params* wrapper_params_cache() {
    return &params_cache;
}

// Compares addresses only, under live_lock; p is never dereferenced.
bool wrapper_bridge_is_live(const void* p) {
    if (!p) return false;
    std::lock_guard<std::mutex> g(live_lock);
    for (auto* b : live)
        if (b == p) return true;
    return false;
}

double wrapper_snap(double p, double scale) {
    double r = std::round(p * 1e6) / 1e6;
    double a = std::fmax(std::fabs(p), std::fabs(scale));
    double tol = 4 * (std::nextafter(a, INFINITY) - a);
    return std::fabs(r - p) <= tol ? r : p;
}

int32_t wrapper_param_index(const wrapper_params* t, vst3::ParamID id) {
    if (!t) return -1;
    for (uint32_t i = 0; i < t->n; ++i)
        if (t->info[i].id == id) return int32_t(i);
    return -1;
}

// The rounded span for stepped parameters (min 0, max 3 gives 3); 0 for continuous ones or a span
// outside [1, 1e6).
int32_t wrapper_param_steps(const wrapper_params* t, int32_t i) {
    const clap_param_info& p = t->info[i];
    if (!(p.flags & CLAP_PARAM_IS_STEPPED)) return 0;
    double n = std::floor(p.max_value - p.min_value + 0.5);
    return n >= 1 && n < 1e6 ? int32_t(n) : 0;
}

// NaN gives the default value; v is clamped to [0, 1]. Stepped: floor(v (n + 1)), capped at n,
// gives each of the n + 1 values an equal share; with n = 3, v = 0.25 gives 1 and v = 1 gives 4,
// capped to 3. Continuous: linear, then snapped.
double wrapper_to_plain(const wrapper_params* t, int32_t i, double v) {
    const clap_param_info& p = t->info[i];
    if (std::isnan(v)) return p.default_value;
    if (v < 0) v = 0;
    if (v > 1) v = 1;
    int32_t n = wrapper_param_steps(t, i);
    if (n > 0) {
        double step = std::floor(v * (n + 1));
        if (step > n) step = n;
        return p.min_value + step;
    }
    return wrapper_snap(p.min_value + v * (p.max_value - p.min_value),
                        std::fmax(std::fabs(p.min_value), std::fabs(p.max_value)));
}

// Zero or NaN range gives 0. Stepped: x rounds to a step index over n; min + 1 with n = 3 gives
// 1/3, which wrapper_to_plain maps back to floor(4/3) = 1. The result is clamped to [0, 1].
double wrapper_to_normalised(const wrapper_params* t, int32_t i, double x) {
    const clap_param_info& p = t->info[i];
    if (std::isnan(x)) x = p.default_value;
    double range = p.max_value - p.min_value;
    if (!(range > 0)) return 0.0;
    int32_t n = wrapper_param_steps(t, i);
    double v;
    if (n > 0) {
        double step = std::floor(x - p.min_value + 0.5);
        v = step / n;
    } else {
        v = (x - p.min_value) / range;
    }
    return v < 0 ? 0.0 : v > 1 ? 1.0 : v;
}

// Consumer side of the ring: the acquire load makes the slot written by ring_push visible, and the
// release store hands the slot back. An empty ring returns false and leaves out untouched.
bool wrapper_bridge_take_edit(wrapper_bridge* b, wrapper_edit* out) {
    uint32_t r = b->ring_read.load(std::memory_order_relaxed);
    if (r == b->ring_write.load(std::memory_order_acquire)) return false;
    *out = b->ring[r & (WRAPPER_EDIT_RING - 1)];
    b->ring_read.store(r + 1, std::memory_order_release);
    return true;
}

// out_try_push finds the bridge again through ctx.
void wrapper_bridge_output_list(wrapper_bridge* b, clap_output_events* out) {
    out->ctx = b;
    out->try_push = out_try_push;
}

// Only for an inactive plug-in with parameters; the flush gets no input events, and its outputs go
// through out_try_push.
void wrapper_bridge_idle_flush(wrapper_bridge* b) {
    if (!b || !b->plugin || !b->params || b->active.load()) return;
    clap_output_events out;
    wrapper_bridge_output_list(b, &out);
    b->params->flush(b->plugin, nullptr, &out);
}

void wrapper_bridge_service(wrapper_bridge* b) {
    if (!b || !b->plugin) return;
    // At most one on_main_thread per service, for any number of requests.
    if (b->want_callback.exchange(0)) b->plugin->on_main_thread(b->plugin);
    // While active the host's next process call drains the plug-in's edits; while inactive nobody
    // calls process, so the flush is made here.
    if (b->want_flush.exchange(0)) {
        if (!b->active.load())
            wrapper_bridge_idle_flush(b);
        else
            b->want_flush.store(0);
    }
}

// Pairs with wrapper_bridge_restart: this side raises in_process then reads restarting, that side
// raises restarting then reads in_process. Being seq_cst, at least one sees the other, so audio
// never enters a plug-in being reactivated. False means skip the call, with the counter restored.
bool wrapper_bridge_audio_enter(wrapper_bridge* b) {
    b->in_process.fetch_add(1); // seq_cst: before the read of restarting
    if (!b->restarting.load()) return true;
    b->in_process.fetch_sub(1);
    return false;
}

// Matches each wrapper_bridge_audio_enter that returned true.
void wrapper_bridge_audio_leave(wrapper_bridge* b) {
    b->in_process.fetch_sub(1);
}

// Only for an active plug-in. New audio calls are turned away first, then the call in progress is
// awaited; on a time-out restarting is cleared and processing goes on unchanged, returning false.
bool wrapper_bridge_restart(wrapper_bridge* b) {
    if (!b || !b->plugin || !b->active.load()) return false;
    b->restarting.store(1); // seq_cst: before the read of in_process
    const int64_t start = clock_ns();
    for (uint32_t polls = 0; b->in_process.load() != 0; ++polls) {
        if (polls >= RESTART_WAIT_POLLS || clock_ns() - start > RESTART_WAIT_NS) {
            b->restarting.store(0);
            return false;
        }
        if (polls < RESTART_WAIT_YIELDS)
            std::this_thread::yield();
        else
            sleep_ms(1);
    }
    // The audio thread stays out until restarting is cleared; its next process call starts
    // processing again.
    const clap_plugin* p = b->plugin;
    if (b->processing.load()) {
        p->stop_processing(p);
        b->processing.store(0);
    }
    p->deactivate(p);
    // Reactivates with the stored rate and maximum block size and a minimum of 1 frame.
    const bool ok = p->activate(p, b->active_rate, 1, b->active_max_frames);
    // A failed activation leaves the bridge inactive; the request is still counted as served.
    if (!ok) b->active.store(0);
    // The activation took in every setting: a request made before it is served.
    b->want_restart.store(0);
    b->restart_sent = 0;
    // Cleared last, so the audio thread re-enters only a plug-in that is fully reactivated.
    b->restarting.store(0, std::memory_order_release);
    return ok;
}

// Active plug-ins restart in place and raise latency_news only when the latency changed; otherwise
// restart_sent and latency_news are raised once, until a later wrapper_bridge_restart gets past
// its wait and clears restart_sent.
void wrapper_bridge_serve_restart(wrapper_bridge* b) {
    if (!b || !b->plugin || !b->want_restart.exchange(0)) return;
    if (b->active.load()) {
        // Read before and after the restart to compare; with no latency extension both are 0.
        const uint32_t before = b->latency ? b->latency->get(b->plugin) : 0;
        if (wrapper_bridge_restart(b)) {
            const uint32_t after = b->latency ? b->latency->get(b->plugin) : 0;
            if (after != before) b->latency_news = 1;
            return;
        }
    }
    if (!b->restart_sent) {
        b->restart_sent = 1;
        b->latency_news = 1;
    }
}

void wrapper_bridge_update_tick(wrapper_bridge* b) {
    if (!b) return;
    // Live only when a tick is set and the service runs; the release store pairs with readers on
    // other threads.
    const bool live = b->tick && wrapper_service_running();
    b->tick_live.store(live ? 1 : 0, std::memory_order_release);
}

void wrapper_bridge_update_all_ticks() {
    std::lock_guard<std::mutex> g(live_lock);
    for (auto* b : live)
        if (b) wrapper_bridge_update_tick(b);
}

// Takes a reference on up to cap listed bridges into out and returns their count; the caller
// releases each.
uint32_t wrapper_bridges_retain(wrapper_bridge** out, uint32_t cap) {
    std::lock_guard<std::mutex> g(live_lock);
    uint32_t n = 0;
    for (auto* b : live) {
        if (!b || n == cap) continue;
        // A bridge whose last reference is going (and that is not yet off the list) stays dead.
        uint32_t r = b->refs.load();
        // Raises refs only from a nonzero value, so a bridge already at 0 and mid-release is
        // skipped.
        while (r > 0 && !b->refs.compare_exchange_weak(r, r + 1)) {
        }
        if (r > 0) out[n++] = b;
    }
    return n;
}

// Moves every handler to the new loop: all detached from the old one, the loop reference swapped,
// then all attached again, parked timers excepted. The same loop is a no-op.
void wrapper_bridge_set_run_loop(wrapper_bridge* b, vst3::IRunLoop* loop) {
    if (!b || b->run_loop == loop) return;
    for (auto* t : b->timers)
        if (t) timer_detach(b, t);
    for (auto* f : b->fds)
        if (f) fd_detach(b, f);
    if (b->run_loop) b->run_loop->release();
    b->run_loop = loop;
    if (loop) loop->addRef();
    for (auto* t : b->timers)
        if (t) timer_attach(b, t);
    for (auto* f : b->fds)
        if (f) fd_attach(b, f);
}
