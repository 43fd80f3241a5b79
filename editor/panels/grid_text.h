// The stage grid's cell texts. A cell narrower than a value's text shows a shorter text that still
// reads as that value: first without its unit, then with fewer digits, rounded (1234 ms reads "1234",
// then "1.2s", then "1s"), and names by their short forms ("Transp", "Tr"); never the beginning of a
// text cut off, which reads as another number ("100..." of 1000 ms). The cell's tooltip holds the
// whole value. [main-thread]
#pragma once

#include <cstdint>

struct vg_context;

// Writes into `out` (`out_size` bytes, at least 8; the caller's) the most precise form of parameter
// `param`'s (0..16) `value` that is at most `max_width` wide at font size `size` with letter spacing 0
// in vg's current font; an ellipsis when no form fits, "" when not even that does. Returns the
// width of what `out` holds. [main-thread]
float grid_cell_text(vg_context* vg, int32_t param, double value, float size, float max_width, char* out,
                     int32_t out_size);
