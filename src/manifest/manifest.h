// The remote manifest: the JSON document the project publishes to tell the
// launcher which launcher build is current, where the account site and the web
// pages are, which client build players should have (file index and full-client
// archives) and which release channels exist, with their news.
//
// This module decodes and loads manifests; it never writes one and never logs.
// A decoded `Manifest` is immutable and shared: readers keep their reference for
// as long as they need it. Every function here is free of shared state and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"

namespace manifest {

struct Launcher {
  std::string Version;    // newest launcher version; blank: no launcher data
  std::string Channel;
  std::string UpdateURL;  // download of the newer launcher executable
  std::string SHA256;     // hex digest of that executable; required for self-update
  std::vector<std::string> Notes;
};

struct Auth {
  std::string SessionURL;
  std::string AccountURL;  // base URL of the account site
};

struct Links {
  std::string Site;
  std::string Forum;
  std::string Account;
  std::string Map;
};

// One downloadable archive (a full client, or a launcher build).
struct Archive {
  std::string Name;     // file name in the download folder; must not be blank to download
  std::string Version;
  int64_t Size = 0;     // expected length; <= 0: not given
  std::string SHA256;   // expected hex digest, any letter case; empty: not given
  std::vector<std::string> URLs;  // mirrors, in order of preference
};

// One entry of the client's file index.
struct ClientFile {
  std::string Path;     // relative to the client folder, '/' or '\' separators
  int64_t Size = 0;     // expected length; <= 0: not given
  std::string SHA256;   // expected hex digest, any letter case; empty: not given
  std::vector<std::string> URLs;  // mirrors, in order of preference
};

struct Client {
  std::string Channel;  // preferred channel for news; recorded in the client marker
  std::string Version;
  std::string Build;
  std::string InstallSubdir;
  std::string Executable;  // game executable relative to the client folder
  std::vector<Archive> FullClient;
  std::vector<ClientFile> Files;
};

struct NewsEntry {
  std::string Date;
  std::string Title;
  std::string Body;
};

struct Channel {
  std::string ID;
  std::string Name;
  std::string Status;  // "active" (any case) marks the fallback channel
  std::string ClientBuild;
  std::string PatchVersion;
  std::string ChecksumIndexURL;
  std::vector<NewsEntry> News;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Project;
  std::string GeneratedAt;
  manifest::Launcher Launcher;
  manifest::Auth Auth;
  manifest::Links Links;
  manifest::Client Client;
  std::vector<manifest::Channel> Channels;

  // The channel whose ID equals `preferred` ignoring letter case; else the first
  // whose Status is "active" ignoring letter case; else the first; null when
  // there are no channels. The pointer is valid while this record lives.
  const manifest::Channel* ActiveChannel(std::string_view preferred) const;

  // The active channel's news as one plain text ("date - title", CR LF, body,
  // entries separated by blank lines), trimmed at both ends; a fixed Russian
  // sentence when there is no news.
  std::string NewsText(std::string_view preferredChannel) const;
};

using ManifestPtr = std::shared_ptr<const Manifest>;

// Decodes the first JSON value of `input` as a manifest. Keys match fields
// ignoring letter case (an exact spelling wins); an unknown key anywhere rejects
// the document and is named in the message; null leaves a field empty; integer
// fields take only plain integers within int64. After decoding, a schema <= 0
// fails with "manifest schema is missing" and a blank project with "manifest
// project is missing". On error no record is returned.
common::Result<ManifestPtr> Decode(std::istream& input);
common::Result<ManifestPtr> Decode(std::string_view input);

// Fetches `url` with GET and "Accept: application/json" and decodes a 2xx body.
// Any other status gives "manifest HTTP %d" without reading the body; transport
// failures and the context's error come back unchanged. A null `client` means a
// new client with a 20 s overall time limit.
common::Result<ManifestPtr> LoadURL(const common::ContextPtr& ctx, const std::string& url,
                                    const common::HttpClient* client);

}  // namespace manifest
