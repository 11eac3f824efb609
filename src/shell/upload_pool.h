// The shared memory through which the program's windows send their pictures to the X server.
// Drawing on the processor, cairo writes each frame of a view into a block of a shared-memory
// segment the server reads from, and takes a block back only when it next needs one and the
// server has read it. When frames come quicker than the server reads them (a page's first
// renders, a scroll) several window-sized blocks are in use at once, and the segment's pages, once
// written, stay in the program's memory for as long as any block of the segment is in use, which
// is always once frames keep coming now and then: the start alone left 6 to 9 MiB of it resident
// for the rest of the day, where one frame needs 3. cairo gives a segment back to the system when
// its last block comes back, so a small picture asked for and dropped once the frames have been
// read lets it: the next frame starts a segment of only what it needs.
#pragma once

#include <gtk/gtk.h>

namespace quill::shell {

// Takes back the blocks the X server has read and lets cairo give back a segment none of whose
// blocks is in use any more. Nothing where `window` is not realized or not on an X display.
void give_back_upload_memory(GtkWidget* window);

// For the toplevel `window`'s life: give_back_upload_memory two seconds after the window paints,
// at most once in two seconds however long it goes on painting, and not at all while it doesn't.
void give_back_upload_memory_after_painting(GtkWidget* window);

}  // namespace quill::shell
