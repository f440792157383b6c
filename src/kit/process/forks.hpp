// What a child made by fork must not inherit held: the locks of threads that
// do not exist in it. The kit notes each Python lock it waits for or holds,
// and each descriptor a file lock keeps open, per thread; a child re-makes
// the locks and closes the descriptors of every other thread, as CPython does
// for its own locks. One table for the process, shared by every module (each
// links its own copy of the kit).
#pragma once

#include <pybind11/pybind11.h>

namespace qvkit {
namespace py = pybind11;

// `lock` is about to be waited for, was taken after the wait, was not taken
// (the wait ended otherwise), or is about to be released by this thread.
// Waits and holds are counted apart: a thread that holds a lock and waits
// for it once more still holds it when that wait times out.
void fork_note_waiting(py::handle lock);
void fork_note_taken(py::handle lock);
void fork_note_gave_up(py::handle lock);
void fork_note_dropped(py::handle lock);

// A descriptor of a file lock (flock) this thread opened / is closing.
// Opened and noted, or forgotten and closed, without giving the GIL up, so
// that no fork falls in between. The file is made (owner-only, no link
// followed) when missing, without waiting on a FIFO; anything but a regular
// file there is refused with an OSError naming it.
int fork_open_lock_file(const std::string& path);
void fork_close_lock_file(int fd);

}  // namespace qvkit

namespace qvkit {

// Named copies of a family of processes made by fork, which share this
// record (made before the first fork): a copy whose maker ended without
// removing it (os._exit, as a forked child ends, or a signal) is removed by
// the next of them to make a named copy, or to exit, once proven the one
// made: its maker is gone (no such process, or a child of the sweeper that
// ended, reaped or not) and the path still names the file it recorded.
// A slot, or -1 where there is no record (no fork yet) or it is full.
int family_note_copy(const char* path, unsigned long long dev, unsigned long long ino);
void family_forget_copy(int slot);
// Plain C once the record was seen, so the exit sweep may run it without
// the interpreter (`interpreter` false); with it, the record is looked up.
void family_sweep_gone(bool interpreter);
// At a module's start: the record is made before the process first forks.
void fork_hooks_at_start();

}  // namespace qvkit
