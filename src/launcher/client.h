// The client folder: what it holds, its client marker, and whether the manifest
// offers anything to download. These functions keep no state, take no lock and
// run on the caller's thread; the operations that act on the folder (check,
// repair, download) are methods of AppState.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "manifest/manifest.h"

namespace launcher {

inline constexpr const char* kClientMarkerName = ".morvik-client.json";
inline constexpr const char* kProjectID = "morvik-kz9";

// What the page shows about the client folder, and what the main button does.
struct clientFolderStatus {
  bool HasFiles = false;
  bool HasMarker = false;
  bool MarkerValid = false;  // never true without HasMarker
  std::string Status;
  std::string MainAction;  // "play", "choose" or "download"
  std::string MainLabel;
};

// The content of ".morvik-client.json".
struct clientMarker {
  std::string Project;
  std::string Channel;
  std::string ClientVersion;
  std::string ClientBuild;
  std::string ManifestGeneratedAt;
  std::string UpdatedAt;

  // Whether the folder was last found complete for `remote` (null: no manifest).
  bool ValidFor(const manifest::ManifestPtr& remote) const;
  // The file's text: two-space indent, keys in order, no line break at the end.
  std::string encode() const;
};

clientFolderStatus clientFolderState(const std::string& dir, const manifest::ManifestPtr& m);
bool folderHasFiles(const std::string& dir);
// None when the marker file does not exist; an error when it cannot be read or decoded.
common::Result<std::optional<clientMarker>> readClientMarker(const std::string& dir);
common::Result<clientMarker> decodeClientMarker(std::string_view text);
std::string clientExecutable(const manifest::ManifestPtr& m);
bool clientExecutableExists(const std::string& dir, const manifest::ManifestPtr& m);
// Whether at least one URL is not blank.
bool hasUsableURL(const std::vector<std::string>& urls);
bool fullClientArchiveAvailable(const manifest::ManifestPtr& m);
// Points into `m`; null when there is none.
const manifest::Archive* firstAvailableFullClientArchive(const manifest::ManifestPtr& m);
bool clientFileDownloadsAvailable(const std::vector<manifest::ClientFile>& files);
bool clientDownloadAvailable(const manifest::ManifestPtr& m);

}  // namespace launcher
