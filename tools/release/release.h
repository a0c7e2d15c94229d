// Publishing a client release: the logic behind `morvik-release`.
//
//  - `Generate` scans a client folder and writes a release folder: the manifest
//    ("manifest.json"), a copy of the client files under "files/", optionally a
//    full-client zip under "full/" and a launcher build under "launcher/<version>/".
//    Each mirror base is the address where one copy of the whole release folder
//    is published, so a file's URL is "<base>/files/<path>". The output depends
//    only on the inputs: paths sorted by their bytes, members in one fixed order,
//    one JSON layout, zip entries with fixed times and modes, and generatedAt
//    taken from the options (or SOURCE_DATE_EPOCH) when given. A name that the
//    launcher would refuse stops the generation with a message naming the file.
//  - `Verify` checks a folder against a manifest with the launcher's own plan.
//  - `Sync` brings a folder to a manifest with the launcher's own download
//    operations, without a window, and hands their log lines to the caller.
//
// Every call takes a `Context`; cancelling it stops the work within one buffer
// and leaves nothing half-written behind (a generation builds in a staging
// folder beside the release folder and renames it into place at the end).
// Progress callbacks run on the calling thread or a worker thread, never two at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "manifest/manifest.h"
#include "patcher/patcher.h"

namespace release {

// What a long step has done so far; `bytesTotal` and `filesTotal` are 0 when unknown.
struct StepProgress {
  std::string step;  // "Hashing", "Zipping", "Checking", ...
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  int filesDone = 0;
  int filesTotal = 0;
};
using StepProgressFunc = std::function<void(const StepProgress&)>;

// ---- generate ---------------------------------------------------------------

struct GenerateOptions {
  std::string clientDir;  // the client folder to publish
  std::string outDir;     // the release folder to write
  bool force = false;     // replace a non-empty release folder
  bool copyFiles = true;  // false: manifest only; the files are published separately

  std::string project = "morvik-kz9";
  std::string channel = "zbt";
  std::string version;               // client version; required
  std::string build;                 // client build label
  std::string executable;            // game executable, relative; empty: the launcher's default
  std::vector<std::string> mirrors;  // http(s) base addresses of the published release folder
  std::string newsFile;              // optional JSON file: channels with news, auth, links
  // RFC 3339 UTC time ("2024-05-17T10:20:30Z"); empty: SOURCE_DATE_EPOCH, else now.
  std::string generatedAt;

  bool archive = false;     // also write a full-client zip
  std::string archiveName;  // empty: "<project>-<version>.zip"

  std::string launcherFile;     // optional launcher build to publish
  std::string launcherVersion;  // required with launcherFile

  int jobs = 0;  // hashing threads; 0: one per core
};

struct GenerateResult {
  std::string manifestPath;
  int files = 0;
  int64_t bytes = 0;
  std::vector<std::string> notes;  // files left out (the launcher's own), warnings
};

common::Result<GenerateResult> Generate(const common::ContextPtr& ctx, const GenerateOptions& options,
                                        const StepProgressFunc& progress);

// ---- building blocks of generate (tested on their own) ------------------------

// One file found in a client folder.
struct SourceFile {
  std::string rel;   // relative path with "/" separators, as the manifest will carry it
  std::string path;  // the local path to read
  int64_t size = 0;
};

struct ScanResult {
  std::vector<SourceFile> files;   // sorted by `rel`, byte order
  std::vector<std::string> notes;  // what was left out, and why
};

// Walks `root` and returns every regular file, sorted. Refuses (one line per
// offending file, all of them in one error) what the launcher could not take:
// a name that SafeJoin rejects (a colon, for one), a backslash in a name (the
// launcher reads it as a separator), a name that is not valid UTF-8, two names
// that differ only in letter case, a link that leaves the folder, a link to a
// folder, a broken link, and anything that is neither a file nor a folder. The
// launcher's own files at the top (".morvik-client.json", "_downloads") are
// left out with a note.
common::Result<ScanResult> ScanClientFolder(const std::string& root);

// The URL of `rel` under `base` (no trailing slash), every path segment
// percent-encoded except RFC 3986's unreserved characters.
std::string MirrorURL(std::string_view base, std::string_view rel);

// A mirror base from the command line: an http or https address without query,
// fragment or white space; a trailing slash is dropped.
common::Result<std::string> NormalizeMirrorBase(std::string_view base);

// The manifest's JSON text: every key in the documented order, two-space
// indentation, a final line break.
std::string EncodeManifest(const manifest::Manifest& m);

// generatedAt from the options: `explicitValue` when set (must be RFC 3339 UTC
// with whole seconds), else SOURCE_DATE_EPOCH (seconds) when set, else now.
common::Result<std::string> ResolveGeneratedAt(const std::string& explicitValue);

// ---- verify ------------------------------------------------------------------

// A manifest from a file path or an http(s) URL (fetched with `caFile` as the
// trusted authorities when not empty).
common::Result<manifest::ManifestPtr> LoadManifest(const common::ContextPtr& ctx, const std::string& source,
                                                   const std::string& caFile);

struct VerifyReport {
  std::vector<patcher::FileStatus> statuses;
  std::vector<patcher::FileStatus> needRepair;  // in index order
};

common::Result<VerifyReport> Verify(const common::ContextPtr& ctx, const manifest::ManifestPtr& m,
                                    const std::string& dir, const StepProgressFunc& progress);

// ---- sync --------------------------------------------------------------------

enum class SyncMode {
  kDownload,  // what the main button does: the archive road when the manifest offers an archive, else the file set
  kRepair,    // the repair operation: check, then download only what is missing or changed
};

struct SyncCallbacks {
  std::function<void(const std::string&)> log;  // each new launcher log line, in order
  // The launcher's progress line; `active` false when it is cleared. Percent -1: unknown.
  std::function<void(bool active, double percent, const std::string&)> progress;
};

struct SyncOutcome {
  bool complete = false;   // the folder holds a client marker valid for the manifest
  bool cancelled = false;  // the operation ended by cancellation
  common::Error error;     // the operation's error (not set when cancelled)
};

// Runs the launcher's download or repair operation on `dir` with manifest `m`.
// Cancelling `ctx` cancels the operation as the page's cancel button would
// (partial downloads are removed by the engine).
SyncOutcome Sync(const common::ContextPtr& ctx, const manifest::ManifestPtr& m, const std::string& dir, SyncMode mode,
                 const SyncCallbacks& callbacks);

}  // namespace release
