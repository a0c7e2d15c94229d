// Small file system helpers over POSIX calls, returning errors as values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Writes all of `data` to `fd`, retrying short and interrupted writes. A failure
// reads "write <path>: <system message>".
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Creates `path` and any missing parents with `mode` (subject to the umask).
// An existing folder is fine; an existing file in the way is an error.
Error MakeDirs(const std::string& path, mode_t mode = 0755);

// Writes `data` to `path` whole: a temporary file beside it, flushed to disk,
// then renamed over `path`, so a crash leaves the old file or the new one, never
// a mix. Each write has a temporary file of its own ("<path>.<random>.tmp"), so
// writers in several processes at once leave one of their files whole (the
// last rename wins). The temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole regular file. It is opened without waiting, so a FIFO or a
// device in the file's place never blocks the caller: anything that is not a
// regular file gives the error "read <path>: not a regular file".
Result<std::string> ReadFile(const std::string& path);

}  // namespace common
