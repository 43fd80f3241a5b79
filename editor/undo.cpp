// Undo, redo and A/B compare of a whole chain.
//
// Both live in the plugin_instance of the stage whose editor is open, so they outlast the editor
// window. An undo step holds what this window's edits of the step changed, noted as each value is
// written (editor_store_value): per stage and parameter, the value before the step and the value it
// left. Undoing it writes back, through the ordinary edit calls, the values before the step, and
// only where a value is still the one the step left: a parameter that another editor, the host's
// automation, MIDI or a preset elsewhere changed since keeps that change, and so does every
// parameter this window did not touch. Redo is the mirror image. So every stage's host (in whatever
// process) hears of an undo as plain parameter gestures, and hears of nothing it did not do here.
//
// Slot references in the records are only trusted after a check: undo asks the registry whether
// the slot still holds the stage it held (instance id and a live owner), A/B applies a record only
// to stages the last frame drew that still hold their instance.
//
// Everything here runs on the editor's thread (the host's main thread).
#include <cmath>
#include <cstring>

#include "edit_queue.h"
#include "edit_internal.h"
#include "editor.h"
#include "plugin_instance.h"
#include "registry.h"

namespace {

// Parameters A/B leaves alone: where a stage sits, which group it is in, and the three monitoring
// switches. Compare settings are about the sound, not about the session's wiring.
bool ab_skips(int32_t p) {
    return p == PARAM_STAGE || p == PARAM_GROUP || p == PARAM_BYPASS || p == PARAM_DELTA_LISTEN ||
           p == PARAM_UNITY_GAIN;
}

bool same_value(double a, double b) {
    return std::fabs(a - b) < 1e-9;
}

// Drops the oldest entry of a full stack so that one more fits on top.
void make_room(undo_snapshot* stack, uint32_t* count) {
    if (*count > static_cast<uint32_t>(UNDO_DEPTH)) *count = UNDO_DEPTH;
    if (*count < static_cast<uint32_t>(UNDO_DEPTH)) return;
    memmove(&stack[0], &stack[1], sizeof(undo_snapshot) * (UNDO_DEPTH - 1));
    *count = UNDO_DEPTH - 1;
}

// Notes one write in the top step of the undo stack: the step being made (history_push opened it,
// or joined the edit to it).
void note_change(editor_state* editor, shm_slot* slot, int32_t p, double before, double after) {
    plugin_instance* inst = editor->instance;
    if (inst == nullptr || inst->undo_count == 0 || p < 0 || p >= PARAM_COUNT) return;
    if (inst->undo_count > static_cast<uint32_t>(UNDO_DEPTH)) inst->undo_count = UNDO_DEPTH;
    undo_snapshot* step = &inst->undo[inst->undo_count - 1];
    const uint64_t id = shm_load(slot->instance_id);
    int32_t k = 0;
    while (k < step->count && !(step->slots[k] == slot && step->ids[k] == id))
        ++k;
    const uint32_t bit = 1u << p;
    const bool known = k < step->count && (step->changed[k] & bit) != 0;
    if (!known && same_value(before, after)) return;
    if (k == step->count) {
        // A step reaches the first 16 stages it changes; changes of later ones are not undone.
        if (step->count >= UNDO_STAGES) return;
        step->count = k + 1;
        step->slots[k] = slot;
        step->ids[k] = id;
        step->changed[k] = 0;
    }
    if (!known) {
        step->changed[k] |= bit;
        step->values[k][p] = before;
    }
    step->left[k][p] = after;
}

} // namespace

void editor_store_value(editor_state* editor, shm_slot* slot, int32_t p, double value) {
    if (slot == nullptr || p < 0 || p >= PARAM_COUNT) return;
    const double before = slot_value(slot, p);
    slot_set_value(slot, p, value);
    note_change(editor, slot, p, before, clamp_param_value(p, value));
}

bool history_continues(const editor_state* editor, uint32_t key) {
    const plugin_instance* inst = editor->instance;
    // The monotonic clock, not the window world's: a world starts at 0 with each reopened editor,
    // while the history lives on in the instance.
    const double now = editor_clock_seconds(nullptr);
    return key != 0 && key == inst->last_undo_key && now - inst->last_push_time >= 0.0 &&
           now - inst->last_push_time < 0.5 && inst->undo_count > 0;
}

void history_push(editor_state* editor, uint32_t key) {
    plugin_instance* inst = editor->instance;
    const double now = editor_clock_seconds(nullptr);
    if (history_continues(editor, key)) {
        inst->last_push_time = now;
        return;
    }
    make_room(inst->undo, &inst->undo_count);
    inst->undo[inst->undo_count].count = 0;
    ++inst->undo_count;
    inst->redo_count = 0;
    inst->last_undo_key = key;
    inst->last_push_time = now;
}

// Undo and redo are one operation with the two stacks swapped: the top of this stack is taken off
// and stepped back, and what that wrote goes on top of the other stack as a step of its own.
static void history_step(editor_state* editor, undo_snapshot* from, uint32_t* from_count, undo_snapshot* to,
                         uint32_t* to_count) {
    if (*from_count == 0) return;
    if (*from_count > static_cast<uint32_t>(UNDO_DEPTH)) *from_count = UNDO_DEPTH;
    const undo_snapshot taken = from[--*from_count];
    make_room(to, to_count);
    undo_snapshot* back = &to[*to_count];
    back->count = 0;
    ++*to_count;
    const int32_t n = taken.count < 0 ? 0 : taken.count > UNDO_STAGES ? UNDO_STAGES : taken.count;
    for (int32_t i = 0; i < n; ++i) {
        shm_slot* slot = taken.slots[i];
        if (!slot_is_instance(slot, static_cast<int64_t>(taken.ids[i]))) continue;
        uint32_t wrote = 0;
        for (int32_t p = 0; p < PARAM_COUNT; ++p) {
            if (!(taken.changed[i] & (1u << p))) continue;
            const double now = slot_value(slot, p);
            // Changed since by someone else (or back where it was): that change stays.
            if (!same_value(now, taken.left[i][p]) || same_value(now, taken.values[i][p])) continue;
            slot_begin_gesture(slot, p);
            slot_set_value(slot, p, taken.values[i][p]);
            slot_end_gesture(slot, p);
            if (!wrote) {
                const int32_t k = back->count++;
                back->slots[k] = slot;
                back->ids[k] = taken.ids[i];
                back->changed[k] = 0;
            }
            const int32_t k = back->count - 1;
            wrote |= 1u << p;
            back->changed[k] = wrote;
            back->values[k][p] = now;
            back->left[k][p] = clamp_param_value(p, taken.values[i][p]);
        }
    }
    editor_relist_group(editor);
    editor->instance->last_undo_key = 0;
    // A drag still held makes its next change a step of its own.
    editor->drag_changed = 0;
}

void history_undo(editor_state* editor) {
    plugin_instance* inst = editor->instance;
    history_step(editor, inst->undo, &inst->undo_count, inst->redo, &inst->redo_count);
}

void history_redo(editor_state* editor) {
    plugin_instance* inst = editor->instance;
    history_step(editor, inst->redo, &inst->redo_count, inst->undo, &inst->undo_count);
}

void editor_snapshot_members(editor_state* editor, int32_t which) {
    ab_slot* ab = &editor->instance->ab[which & 1];
    ab->count = 0;
    const int32_t n = editor->drawn_count < 0 ? 0 : editor->drawn_count;
    for (int32_t i = 0; i < n && i < EDITOR_GROUP_MAX && ab->count < AB_STAGES; ++i) {
        const drawn_stage& d = editor->drawn[i];
        if (!drawn_stage_holds(d)) continue;
        const int32_t k = ab->count++;
        ab->slots[k] = d.slot;
        ab->ids[k] = d.id;
        for (int32_t p = 0; p < PARAM_COUNT; ++p)
            ab->values[k][p] = slot_value(d.slot, p);
    }
    ab->valid = 1;
}

void ab_swap(editor_state* editor) {
    plugin_instance* inst = editor->instance;
    const uint32_t c = inst->ab_current & 1;
    const uint32_t o = 1 - c;
    history_push(editor, 0);
    editor_snapshot_members(editor, static_cast<int32_t>(c));
    if (!inst->ab[o].valid) inst->ab[o] = inst->ab[c];
    inst->ab_current = o;
    const ab_slot* ab = &inst->ab[o];
    const int32_t n = ab->count < 0 ? 0 : ab->count > AB_STAGES ? AB_STAGES : ab->count;
    for (int32_t i = 0; i < n; ++i) {
        shm_slot* slot = ab->slots[i];
        // Only to a stage the last frame drew, still the one recorded.
        bool drawn = false;
        for (int32_t g = 0; g < editor->drawn_count && g < EDITOR_GROUP_MAX && !drawn; ++g)
            drawn = editor->drawn[g].slot == slot && editor->drawn[g].id == ab->ids[i] &&
                    drawn_stage_holds(editor->drawn[g]);
        if (!drawn || slot == nullptr) continue;
        for (int32_t p = 0; p < PARAM_COUNT; ++p) {
            if (ab_skips(p) || same_value(slot_value(slot, p), ab->values[i][p])) continue;
            slot_begin_gesture(slot, p);
            editor_store_value(editor, slot, p, ab->values[i][p]);
            slot_end_gesture(slot, p);
        }
    }
}

void ab_copy(editor_state* editor) {
    plugin_instance* inst = editor->instance;
    const uint32_t c = inst->ab_current & 1;
    editor_snapshot_members(editor, static_cast<int32_t>(c));
    inst->ab[1 - c] = inst->ab[c];
}
