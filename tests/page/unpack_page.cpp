// Unpacks the built-in page files into a folder, as the launcher does at start,
// and prints the file URL of the written index page.
//
//   ui_unpack_page <folder>
#include <cstdio>
#include <string>

#include "ui/ui.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  auto index = ui::WriteRuntimeFiles(argv[1]);
  if (!index.ok()) {
    std::fprintf(stderr, "UI unpack failed: %s\n", index.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", ui::fileURL(index.value()).c_str());
  return 0;
}
