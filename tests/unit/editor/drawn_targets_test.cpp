// Guards the stage an action reaches against the listing changing between the frame and the press:
// a press or wheel notch lists the chain anew before it is handled, and a widget drawn for one stage
// must then reach that stage (or none, when it has gone), never whichever stage the new listing has
// at the drawn place. Also guards undo against reverting what other editors changed: a step takes
// back only this window's own changes, and only where they still stand.
#include "edit_test_support.h"

namespace {

// The focused stage's fader and Ceiling knob, its True-peak grid cell and its card, as a frame that
// drew the focused stage at list place `at` records them.
std::vector<hit_entry> widgets_at(int32_t at) {
    return {{WIDGET_GAIN_FADER, at, PARAM_GAIN, 16, 100, 40, 464},
            {WIDGET_KNOB, at, PARAM_CEILING, 80, 496, 52, 52},
            {WIDGET_GRID_CELL, at, PARAM_TRUE_PEAK, 300, 300, 40, 14},
            {WIDGET_STAGE, at, 0, 400, 40, 132, 70}};
}

class DrawnTargets : public EditorFixture {
  protected:
    // Four stages in series: 0 (the own stage), 1, 2 in group A at places 2, 3, 4; stage 3 in group B
    // at place 1 (it runs in the same series, so it joins the chain's front when it joins group A).
    // Stage 2 is focused and the frame drawn.
    void chain_with_stage_2_focused() {
        make_chain(4);
        for (int i = 0; i < 3; ++i)
            set(i, PARAM_STAGE, i + 2.0);
        set(3, PARAM_STAGE, 1.0);
        set(3, PARAM_GROUP, 1.0);
        tick();
        ed->focused_index = -1;
        editor_refresh_group(ed);
        ASSERT_EQ(ed->group_count, 3);
        ASSERT_EQ(ed->group[2].slot, slot(2));
        ed->focused_index = 2;
        editor_refresh_group(ed); // the frame: stage 2 focused, at place 2
        layout(widgets_at(2));
        drain();
    }
};

TEST_F(DrawnTargets, EveryWidgetReachesTheStageDrawnWhateverTheListingDoesBeforeThePress) {
    enum change { MOVES_OUT, DROPS_OUT, JOINS_IN_FRONT, FOCUSED_GOES };
    struct row {
        const char* what;
        change c;
        bool reached; // stage 2 gets the action; otherwise nobody does
    } rows[] = {
        {"a stage before it moves to another group", MOVES_OUT, true},
        {"a stage before it drops out of the listing", DROPS_OUT, true},
        {"a new stage joins in front", JOINS_IN_FRONT, true},
        {"the stage drawn moves to another group", FOCUSED_GOES, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each widget on a chain of its own, changed after the frame and before the press.
        for (const hit_entry& w : widgets_at(2)) {
            SCOPED_TRACE(testing::Message() << "widget kind " << w.kind);
            chain_with_stage_2_focused();
            switch (r.c) {
            case MOVES_OUT: set(1, PARAM_GROUP, 2.0); break;
            case DROPS_OUT:
                registry_detach(stages[1], slot(1));
                delete stages[1];
                stages.erase(stages.begin() + 1);
                break;
            case JOINS_IN_FRONT: set(3, PARAM_GROUP, 0.0); break;
            case FOCUSED_GOES: set(2, PARAM_GROUP, 2.0); break;
            }
            shm_slot* drawn = stages.size() == 4 ? slot(2) : slot(1);
            const double x = w.x + w.w / 2, y = w.y + w.h / 2;
            const uint32_t steps = stages[0]->undo_count;
            if (w.kind == WIDGET_KNOB) {
                scroll(x, y, 1.0);
            } else {
                press(x, y, 10.0);
                motion(x, y - 40);
                release();
            }
            ASSERT_NE(ed->group_count, 3) << "the listing changed before the press";
            for (size_t i = 0; i < stages.size(); ++i) {
                std::vector<owner_event> got = events(static_cast<int>(i));
                const bool expect = r.reached && stages[i]->slot == drawn;
                EXPECT_EQ(!got.empty(), expect) << "stage " << stages[i]->instance_id << " got " << got.size();
            }
            EXPECT_EQ(stages[0]->undo_count, steps + (r.reached ? 1u : 0u));
            if (w.kind == WIDGET_STAGE && r.reached) {
                EXPECT_EQ(focused_stage_record(ed), drawn);
            }
            TearDown();
            SetUp();
        }
    }
}

TEST_F(DrawnTargets, ChainModeAndOpenEntriesKeepTheStagesTheyWereDrawnFor) {
    chain_with_stage_2_focused();
    // A typed value goes to the stage the entry opened on, though the listing moved it meanwhile.
    const hit_entry knob = widgets_at(2)[1];
    press(knob.x + 1, knob.y + 1, 20.0);
    release();
    press(knob.x + 1, knob.y + 1, 20.1);
    release();
    ASSERT_EQ(ed->entry.active, 1);
    set(3, PARAM_GROUP, 0.0); // joins in front
    tick();
    editor_refresh_group(ed);
    layout(widgets_at(3));
    drain();
    type("-4");
    text(13);
    EXPECT_DOUBLE_EQ(value(2, PARAM_CEILING), -4.0);
    EXPECT_TRUE(events(1).empty());
    EXPECT_TRUE(events(3).empty());

    // Chain mode: the members drawn, not one that joined after the frame.
    set(3, PARAM_GROUP, 1.0);
    tick();
    editor_refresh_group(ed);
    layout(widgets_at(2));
    ed->chain_mode = 1;
    drain();
    set(3, PARAM_GROUP, 0.0);
    const hit_entry cell = widgets_at(2)[2];
    press(cell.x + 1, cell.y + 1, 30.0);
    release();
    EXPECT_EQ(ed->group_count, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(events(i), gesture(PARAM_TRUE_PEAK, 1.0, 0.0)) << i;
    EXPECT_TRUE(events(3).empty()) << "a stage that joined after the frame";
}

TEST_F(DrawnTargets, UndoTakesBackOnlyThisWindowsChangesThatStillStand) {
    make_chain(3);
    editor_set_param(ed, 2, PARAM_RELEASE, 1500.0);
    // Another process's editor: stage 1's Gain and stage 2's Ceiling.
    slot_set_value(slot(1), PARAM_GAIN, 12.0);
    slot_set_value(slot(2), PARAM_CEILING, -6.0);
    drain();
    history_undo(ed);
    EXPECT_DOUBLE_EQ(value(2, PARAM_RELEASE), 100.0);
    EXPECT_DOUBLE_EQ(value(1, PARAM_GAIN), 12.0);
    EXPECT_DOUBLE_EQ(value(2, PARAM_CEILING), -6.0);
    EXPECT_TRUE(events(1).empty());
    EXPECT_EQ(events(2), gesture(PARAM_RELEASE, 1500.0, 100.0)) << "one gesture, nothing else";
    history_redo(ed);
    EXPECT_DOUBLE_EQ(value(2, PARAM_RELEASE), 1500.0);
    EXPECT_DOUBLE_EQ(value(2, PARAM_CEILING), -6.0);
    drain();

    // A value this window set that another changed since stays as the other left it; the rest of the
    // step goes back. A chain preset is one step, and so is a move of the own stage.
    editor_test_now += 1.0;
    ed->loading = 1;
    history_push(ed, 0);
    apply_builtin_preset(ed, 7); // "Chain: 3 x gentle": Gain 2, Release 160 on each
    ed->loading = 0;
    slot_set_value(slot(1), PARAM_RELEASE, 333.0);
    history_undo(ed);
    EXPECT_EQ(values_of(PARAM_GAIN), (std::vector<double>{0.0, 12.0, 0.0}));
    EXPECT_EQ(values_of(PARAM_RELEASE), (std::vector<double>{100.0, 333.0, 1500.0}));
    history_redo(ed);
    EXPECT_EQ(values_of(PARAM_GAIN), (std::vector<double>{2.0, 2.0, 2.0}));
    EXPECT_EQ(values_of(PARAM_RELEASE), (std::vector<double>{160.0, 333.0, 160.0}))
        << "redo writes back what the undo took back, no more";
}

} // namespace
