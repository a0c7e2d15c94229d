// The launcher page and its unpacking.
//
// The page (index.html, app.css, app.js and two images) is built into the
// executable. At every start the launcher writes the five files into a folder of
// their own for this launcher version, then points the web view at the written
// index page through `fileURL`. The files refer to each other by relative
// addresses, so they are always written with the same layout.
//
// Both functions run on the main thread during start-up, before the page exists.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ui {

// One built-in page file: its name with "/" as separator ("assets/morvik-mark.png")
// and its bytes. The bytes live in the executable for the life of the process.
struct PageFile {
  std::string_view name;
  std::string_view content;
};

// The five built-in files in the order they are written: index.html, app.css,
// app.js, assets/launcher-bg.png, assets/morvik-mark.png.
std::span<const PageFile> PageFiles();

// Writes the five files under `root`, in order, creating missing folders (0755)
// and creating or replacing each file whole in place (0644). Every file is
// written on every call; nothing else in `root` is touched. The first failure
// stops the sequence: files written before it stay. Returns `root` joined with
// "index.html".
common::Result<std::string> WriteRuntimeFiles(const std::string& root);

// The file URL of `path`: made absolute against the current folder (a path that
// cannot be made absolute is used as it is), with "/" in front when missing,
// after "file://"; every byte except ASCII letters, digits and - . _ ~ $ & + , / : ; = @
// becomes "%" and two upper-case hexadecimal digits. Never fails.
std::string fileURL(const std::string& path);

}  // namespace ui
