/*
 * Serves the page bytes that are compiled into the executable, and turns file paths into file
 * URLs. `Table` builds one fixed array of views over those bytes. `PageFiles` exposes that array,
 * and `WriteRuntimeFiles` walks it in the same order, writing each entry with `WriteWhole`.
 * `fileURL` is separate from the table and only builds an address string.
 */
#include "ui/ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "common/path.h"

// The page bytes, one generated source per file (see embed.cmake).
namespace ui::embedded {
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
extern const unsigned char app_css[];
extern const std::size_t app_css_size;
extern const unsigned char app_js[];
extern const std::size_t app_js_size;
extern const unsigned char assets_launcher_bg_png[];
extern const std::size_t assets_launcher_bg_png_size;
extern const unsigned char assets_morvik_mark_png[];
extern const std::size_t assets_morvik_mark_png_size;
}  // namespace ui::embedded

namespace ui {
namespace {

// Only a view: the bytes stay in the static arrays, which live as long as the process.
std::string_view Bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A function-local static is built once, on the first call, and every later call returns the same
// array.
const std::array<PageFile, 5>& Table() {
  using namespace embedded;
  static const std::array<PageFile, 5> files = {{
      {"index.html", Bytes(index_html, index_html_size)},
      {"app.css", Bytes(app_css, app_css_size)},
      {"app.js", Bytes(app_js, app_js_size)},
      {"assets/launcher-bg.png", Bytes(assets_launcher_bg_png, assets_launcher_bg_png_size)},
      {"assets/morvik-mark.png", Bytes(assets_morvik_mark_png, assets_morvik_mark_png_size)},
  }};
  return files;
}

// Creates or truncates `path` and writes `data` into it. The page files are
// rewritten at every start, so a torn file is repaired by the next one; they are
// written in place rather than through a temporary file.
common::Error WriteWhole(const std::string& path, std::string_view data) {
  // O_TRUNC drops any tail from a longer earlier file. O_CLOEXEC keeps the descriptor out of child
  // processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Error::FromErrno(errno, "create " + path);
  // The descriptor is closed before returning so it does not leak. The write error is the one
  // reported, and the result of this close is ignored.
  if (common::Error err = common::WriteAll(fd, data, path)) {
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return common::Error::FromErrno(errno, "close " + path);
  return {};
}

// Any byte not listed here is escaped, including '%', '?', '#' and space, so none of them can be
// read as an escape, a query or a fragment.
bool KeptInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::span<const PageFile> PageFiles() { return Table(); }

common::Result<std::string> WriteRuntimeFiles(const std::string& root) {
  for (const PageFile& file : Table()) {
    std::string rel(file.name);
    // Names in the table always use '/'.
    std::replace(rel.begin(), rel.end(), '/', common::kPathSeparator);
    const std::string target = common::JoinPath(root, rel);
    if (common::Error err = common::MakeDirs(common::DirName(target), 0755)) return err;
    if (common::Error err = WriteWhole(target, file.content)) return err;
  }
  return common::JoinPath(root, "index.html");
}

std::string fileURL(const std::string& path) {
  std::string abs = path;
  // If the current folder cannot be read, the path stays relative and only gets the leading '/'
  // added below.
  if (abs.empty() || abs.front() != common::kPathSeparator) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) abs = common::JoinPath(cwd.string(), path);
  } else {
    abs = common::CleanPath(path);
  }
  std::replace(abs.begin(), abs.end(), common::kPathSeparator, '/');
  if (abs.empty() || abs.front() != '/') abs.insert(abs.begin(), '/');

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + abs.size() * 3);
  for (unsigned char c : abs) {
    if (KeptInURL(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // The high nibble comes first, then the low one: byte 0xE2 becomes "%E2".
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace ui
