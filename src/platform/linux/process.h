// Processes on Linux: start a program without waiting for it, wait for a process
// to end with a time limit, and the running process's own id and executable.
//
// No toolkit needed; the Linux desktop and the updater mode use these. Every
// function is thread-safe and may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform::proc {

// Starts `program` with `args` (not including the program itself) in `workDir`
// (the current folder when empty), its standard streams on the null device, and
// returns its pid without waiting for it. A thread of its own reaps it when it
// ends, so no zombie stays behind. `program` is executed as given (no shell, no
// PATH search when it holds a "/"). An error when the program cannot be started
// (missing, not executable, bad folder): it carries the system code.
common::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& workDir);

// Waits until process `pid` has ended, at most `timeout`. Empty when it ended
// while waiting; a kNotFound error when no such process exists (it had already
// ended: callers may take that as "already gone"); an error wrapping the deadline
// when it is still running after `timeout`; a system error when it cannot be
// watched.
common::Error WaitForExit(int pid, std::chrono::milliseconds timeout);

// Lets a regular file at `path` be executed by whoever may read it (adds x
// where r is set), as a program that arrived through a download or an archive
// needs before its first start. Nothing changes when it is already executable
// by its owner. An error when it is missing, not a regular file, or its mode
// cannot be changed.
common::Error MakeRunnable(const std::string& path);

int CurrentProcessId();

// The running executable's absolute path (from /proc/self/exe).
common::Result<std::string> ExecutablePath();

}  // namespace platform::proc
