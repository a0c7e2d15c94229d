// The client file patcher: keeps a client folder equal to the manifest's file
// index.
//
//  - `SafeJoin` is the one gate through which a relative path from outside (an
//    index entry, an archive name, an archive entry, the game executable) becomes
//    a local path; it refuses anything that would lead out of the root.
//  - `PlanWithContext` looks at every index entry on disk (size first, SHA-256
//    second) and tells which files are missing or outdated; `NeedsRepair` picks
//    those out.
//  - `DownloadFile` / `DownloadArchive` fetch an item from its mirror list into a
//    ".download" file beside the target, hashing while writing, and move it into
//    place only when size and digest match.
//  - `ExtractZipWithContext` unpacks a full-client zip archive.
//
// Nothing here logs or keeps state between calls; every function runs on the
// caller's thread and calls the progress callback there, synchronously. Long
// calls take a `Context` and stop within one 256 KiB buffer when it ends,
// returning the context's error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "manifest/manifest.h"

namespace patcher {

// The outcome for one file: exactly one of the three values below.
using FileState = std::string;
inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateMissing = "missing";
inline constexpr std::string_view kStateOutdated = "outdated";

// The plan's result for one index entry.
struct FileStatus {
  manifest::ClientFile Entry;  // copy of the index entry
  FileState State;
  int64_t LocalSize = 0;       // what the file system reports; 0 when nothing is there
  std::string LocalSHA256;     // 64 lowercase hex digits; empty when not hashed
  std::string Reason;          // "missing", "is directory", "size mismatch", "sha256 mismatch", "ok"
};

// One progress report of a patcher operation.
//  plan:       Name = entry path, bytes accounted / sum of given sizes, statuses / entries
//  download:   Name = item name, bytes received in this attempt / given size, else the
//              announced length, else -1; files 0 / 0
//  extraction: Name = entry name, bytes unpacked / sum of file sizes, files done / files
struct Progress {
  std::string Name;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int FilesDone = 0;
  int FilesTotal = 0;
};

// Optional (may be empty): called synchronously on the operation's thread.
using ProgressFunc = std::function<void(Progress)>;
// Optional: called with the byte count of each read while hashing.
using ByteProgressFunc = std::function<void(int64_t)>;

// Joins a relative path from outside to `root`. Fails with "root path is empty",
// "relative path is empty" (blank inputs) or "unsafe path: %s" (absolute paths,
// anything with a colon or a NUL, anything that leaves the root; the message
// shows `rel` with backslashes turned into slashes). Touches no file.
common::Result<std::string> SafeJoin(std::string_view root, std::string_view rel);

// Verifies every entry of `files` under `root`, in index order. Returns one status
// per entry, or the first error (cancellation, an unsafe path, a file system
// failure other than not-found, a read error while hashing) and no list. Changes
// nothing on disk.
common::Result<std::vector<FileStatus>> PlanWithContext(const common::ContextPtr& ctx, const std::string& root,
                                                        const std::vector<manifest::ClientFile>& files,
                                                        const ProgressFunc& progress);

// The entries of every status whose State is not exactly "ok", in order.
std::vector<manifest::ClientFile> NeedsRepair(const std::vector<FileStatus>& statuses);

// SHA-256 of a file as 64 lowercase hex digits.
common::Result<std::string> SHA256File(const std::string& path);
common::Result<std::string> SHA256FileWithProgress(const std::string& path, const ByteProgressFunc& progress);
// With `progress` set, reads through one 256 KiB buffer, tests `ctx` before every
// read and reports each read's byte count. Without it, hashes in one pass and does
// not look at `ctx`.
common::Result<std::string> SHA256FileWithContext(const common::ContextPtr& ctx, const std::string& path,
                                                  const ByteProgressFunc& progress);

// Fetches `entry` into SafeJoin(root, entry.Path), trying its mirrors in order.
// On failure the target is untouched and no ".download" file is left. A null
// `client` means a client without an overall time limit. With a given size, an
// attempt ends as soon as more than that size has arrived ("size mismatch after
// download", counting what was received), so a body that never ends cannot
// fill the disk.
common::Error DownloadFile(const common::ContextPtr& ctx, const std::string& root, const manifest::ClientFile& entry,
                           const common::HttpClient* client, const ProgressFunc& progress);

// Fetches `archive` into SafeJoin(targetDir, archive.Name) and returns that path.
common::Result<std::string> DownloadArchive(const common::ContextPtr& ctx, const manifest::Archive& archive,
                                            const std::string& targetDir, const common::HttpClient* client,
                                            const ProgressFunc& progress);

// Unpacks the zip archive at `zipPath` into `targetDir` (ZIP64, stored and
// deflate, CRC-32 verified). Every entry name passes `SafeJoin` before anything
// of it is written. Not resumable, no rollback: after a failure the entries
// already unpacked stay and the current one may be partial.
common::Error ExtractZipWithContext(const common::ContextPtr& ctx, const std::string& zipPath,
                                    const std::string& targetDir, const ProgressFunc& progress);

}  // namespace patcher
