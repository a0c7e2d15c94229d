// Scanning a client folder: every regular file, sorted, and a refusal of every
// name the launcher could not take.
#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "common/path.h"
#include "common/text.h"
#include "patcher/patcher.h"
#include "release/release.h"

namespace release {

using common::Error;

namespace {

// The launcher's own files at the top of a client folder: never published.
constexpr std::string_view kMarkerName = ".morvik-client.json";
constexpr std::string_view kDownloadsName = "_downloads";

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = common::DecodeUtf8(s, i);
    // DecodeUtf8 gives U+FFFD for a bad sequence; a real U+FFFD takes 3 bytes.
    if (c == 0xFFFD && i - start != 3) return false;
  }
  return true;
}

common::Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return Error::FromErrno(errno, "resolve " + path);
  return std::string(real.get());
}

bool Inside(const std::string& realRoot, const std::string& realPath) {
  if (realRoot == "/") return true;
  return realPath.size() > realRoot.size() && realPath.compare(0, realRoot.size(), realRoot) == 0 &&
         realPath[realRoot.size()] == '/';
}

// Why the launcher would refuse `rel` as an index path; empty when it takes it.
std::string NameProblem(const std::string& root, const std::string& rel) {
  if (!ValidUtf8(rel)) return "the name is not valid UTF-8, which the manifest cannot carry";
  if (rel.find('\\') != std::string::npos) {
    return "the name holds a backslash, which the launcher reads as a folder separator";
  }
  auto joined = patcher::SafeJoin(root, rel);
  if (!joined) return "the launcher refuses this name (" + joined.error().message() + ")";
  if (*joined != common::JoinPath(root, rel)) return "the launcher would read this name as another path";
  return {};
}

}  // namespace

common::Result<ScanResult> ScanClientFolder(const std::string& root) {
  struct stat rootSt {};
  if (::stat(root.c_str(), &rootSt) != 0) return Error::FromErrno(errno, "client folder " + root);
  if (!S_ISDIR(rootSt.st_mode)) return Error::New("client folder " + root + " is not a folder");
  auto realRoot = RealPath(root);
  if (!realRoot) return realRoot.error();

  ScanResult out;
  std::vector<std::string> problems;
  auto refuse = [&](const std::string& rel, const std::string& why) {
    problems.push_back(fmt::format("{}: {}", rel, why));
  };

  // Folders still to read, as relative paths ("" is the root). A loop, not
  // recursion: a folder tree may be deep.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string relDir = std::move(pending.back());
    pending.pop_back();
    std::string dirPath = relDir.empty() ? root : common::JoinPath(root, relDir);
    DIR* d = ::opendir(dirPath.c_str());
    if (d == nullptr) return Error::FromErrno(errno, "open folder " + dirPath);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return Error::FromErrno(readErr, "read folder " + dirPath);

    for (const auto& name : names) {
      std::string rel = relDir.empty() ? name : relDir + "/" + name;
      std::string path = dirPath + "/" + name;
      if (relDir.empty() && (name == kMarkerName || name == kDownloadsName)) {
        out.notes.push_back(fmt::format("{}: left out (the launcher's own file)", rel));
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
      if (S_ISLNK(st.st_mode)) {
        auto target = RealPath(path);
        if (!target) {
          refuse(rel, "the link is broken");
          continue;
        }
        if (!Inside(*realRoot, *target)) {
          refuse(rel, fmt::format("the link leads out of the client folder (to {})", *target));
          continue;
        }
        if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
        if (S_ISDIR(st.st_mode)) {
          refuse(rel, "the link leads to a folder; put a real folder here");
          continue;
        }
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(rel);
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        refuse(rel, "neither a file nor a folder");
        continue;
      }
      if (std::string why = NameProblem(root, rel); !why.empty()) {
        refuse(rel, why);
        continue;
      }
      out.files.push_back(SourceFile{rel, path, static_cast<int64_t>(st.st_size)});
    }
  }

  std::sort(out.files.begin(), out.files.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  // Two names that differ only in letter case cannot live side by side in a
  // client folder on a case-insensitive file system: the launcher would fetch
  // one over the other for ever.
  std::map<std::string, std::string> folded;
  for (const auto& f : out.files) {
    auto [it, inserted] = folded.emplace(common::FoldCase(f.rel), f.rel);
    if (!inserted) refuse(f.rel, fmt::format("differs from {} only in letter case", it->second));
  }
  std::sort(out.notes.begin(), out.notes.end());

  if (!problems.empty()) {
    std::sort(problems.begin(), problems.end());
    std::string message = fmt::format("{} file name{} in {} cannot be published:", problems.size(),
                                      problems.size() == 1 ? "" : "s", root);
    for (const auto& p : problems) message += "\n  " + p;
    message += "\nRename or remove these files and run again.";
    return Error::New(message);
  }
  return out;
}

}  // namespace release
