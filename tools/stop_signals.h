// SIGINT, SIGTERM and SIGHUP during compress and decompress: the handler only
// asks the library to cancel (QZ_RequestCancel), passes the signal on to the
// child processes that run files, and notes the signal; the library's
// pipelines then remove their working files and partial output and return,
// and the tool ends with 128 + the signal.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillet::tool {

// Installs the handlers (once per process).
void installStopHandlers();
// Puts the default actions back (a signal already noted stays noted), for a
// command whose later work leaves nothing to remove when it is ended.
void restoreStopDefaults();

// The signal that asked the run to stop; 0 when none did.
int stopSignal();
// Its name ("SIGINT", "SIGTERM", "SIGHUP").
std::string stopSignalName();

// The children the handler passes a signal on to. A child added after a
// signal arrived gets it at once.
void addChild(pid_t pid);
void removeChild(pid_t pid);

// Prints the one line that says the run stopped and returns the exit status,
// 128 + the signal.
int reportStopped(const std::string& command);

}  // namespace quillet::tool
