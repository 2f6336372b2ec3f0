#pragma once
// The program's main thread from start to end: single-instance lock, core
// set-up, notifiers, service manager, front-end, run loop, exit status.
#include <atomic>
#include <functional>

namespace quillon {

class LoggerClass;

// Runs the front-end's loop and logs how it ended: an error as "Restart loop
// error" (status 0), an interrupt from the terminal (status 1); then
// "Exiting Quillon" in every case. Returns the exit status.
int run_front_end_loop(const std::function<void()>& run, LoggerClass& log);

// Instruments built from now on check file deletions against the disk
// view's folder tree.
void install_disk_view();

// Exit status: 0 after the run loop, 1 for a start-up failure, a second
// instance or an interrupt from the terminal. Ends the process itself.
[[noreturn]] void run_entry_point(int argc, char** argv);

}  // namespace quillon
