#include "ui/ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNames = {"index.html", "app.css", "app.js", "assets/launcher-bg.png",
                                         "assets/morvik-mark.png"};

// The page files as they are in the source tree, read independently of the
// embedding, so a build step that mangles bytes shows up here.
std::string SourceFile(const std::string& name) { return test::ReadFile(std::string(UI_SOURCE_DIR) + "/" + name); }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs the test body with the process in another folder and a known umask.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(fs::current_path()), oldMask_(::umask(022)) {
    fs::current_path(dir);
  }
  ~InFolder() {
    fs::current_path(old_);
    ::umask(oldMask_);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
  mode_t oldMask_;
};

TEST(FileURLTest, EncodesEveryByteOutsideTheKeptSet) {
  struct Case {
    std::string path;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"/srv/launcher/ui/0.3.13/index.html", "file:///srv/launcher/ui/0.3.13/index.html"},
      {"/home/Игрок Один/MorvikLauncher/ui/0.3.13/index.html",
       "file:///home/%D0%98%D0%B3%D1%80%D0%BE%D0%BA%20%D0%9E%D0%B4%D0%B8%D0%BD/MorvikLauncher/ui/0.3.13/index.html"},
      {"/data/#1/100%/a?b.html", "file:///data/%231/100%25/a%3Fb.html"},
      // The kept punctuation passes; quotes, brackets and the like do not.
      {"/k/-._~$&+,:;=@", "file:///k/-._~$&+,:;=@"},
      {"/q/it's (1)!*\"<>[]{}|^`", "file:///q/it%27s%20%281%29%21%2A%22%3C%3E%5B%5D%7B%7D%7C%5E%60"},
      // On this system a backslash is an ordinary character of a file name.
      {"/w/back\\slash", "file:///w/back%5Cslash"},
      {"/tab\there/é", "file:///tab%09here/%C3%A9"},
      // An absolute path is cleaned, as making it absolute would.
      {"/a//b/./c/../index.html", "file:///a/b/index.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::fileURL(c.path), c.url) << c.path;
  }
}

TEST(FileURLTest, RelativePathIsResolvedAgainstTheCurrentFolder) {
  test::TempDir tmp;
  const std::string home = tmp.sub("Игрок Один");
  fs::create_directories(home);
  InFolder in(home);
  // The temporary folder's own name needs no escaping; only the part we add does.
  const std::string base = fs::current_path().string();
  ASSERT_EQ(base.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._/"),
            base.find("Игрок"))
      << base;
  const std::string encodedBase =
      "file://" + base.substr(0, base.find("Игрок")) + "%D0%98%D0%B3%D1%80%D0%BE%D0%BA%20%D0%9E%D0%B4%D0%B8%D0%BD";

  EXPECT_EQ(ui::fileURL("MorvikLauncher/ui/0.3.13/index.html"),
            encodedBase + "/MorvikLauncher/ui/0.3.13/index.html");
  EXPECT_EQ(ui::fileURL("./ui/../ui/index.html"), encodedBase + "/ui/index.html");
  EXPECT_EQ(ui::fileURL(""), encodedBase);
}

TEST(WriteRuntimeFilesTest, WritesTheBuiltInBytesIntoANewFolder) {
  test::TempDir tmp;
  InFolder in(tmp.path());
  const std::string root = tmp.sub("MorvikLauncher/ui/0.3.13");

  auto index = ui::WriteRuntimeFiles(root);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index.value(), root + "/index.html");

  EXPECT_EQ(test::ListTree(root), (std::vector<std::string>{"app.css", "app.js", "assets", "assets/launcher-bg.png",
                                                            "assets/morvik-mark.png", "index.html"}));
  for (const std::string& name : kNames) {
    const std::string written = test::ReadFile(root + "/" + name);
    EXPECT_EQ(written.size(), SourceFile(name).size()) << name;
    EXPECT_TRUE(written == SourceFile(name)) << name << " differs from the source file";
    EXPECT_EQ(ModeOf(root + "/" + name), 0644u) << name;
  }
  for (const std::string& dir : {tmp.sub("MorvikLauncher"), tmp.sub("MorvikLauncher/ui"), root, root + "/assets"}) {
    EXPECT_EQ(ModeOf(dir), 0755u) << dir;
  }
  for (std::string image : {"assets/launcher-bg.png", "assets/morvik-mark.png"}) {
    EXPECT_EQ(test::ReadFile(root + "/" + image).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << image;
  }
}

TEST(WriteRuntimeFilesTest, ListsTheFilesInWriteOrder) {
  std::vector<std::string> names;
  for (const ui::PageFile& file : ui::PageFiles()) names.emplace_back(file.name);
  EXPECT_EQ(names, kNames);
}

TEST(WriteRuntimeFilesTest, ReplacesStaleFilesAndLeavesOthersAlone) {
  test::TempDir tmp;
  InFolder in(tmp.path());
  const std::string root = tmp.sub("ui/0.3.13");
  // Longer than the real files, so a write that does not truncate leaves a tail.
  const std::string junk(4 << 20, '#');
  for (const std::string& name : kNames) test::WriteFile(root + "/" + name, junk);
  test::WriteFile(root + "/notes.txt", "mine");
  test::WriteFile(tmp.sub("ui/0.3.12/index.html"), "old version");

  auto index = ui::WriteRuntimeFiles(root);
  ASSERT_TRUE(index.ok()) << index.error().message();
  for (const std::string& name : kNames) {
    EXPECT_TRUE(test::ReadFile(root + "/" + name) == SourceFile(name)) << name << " was not replaced whole";
  }
  EXPECT_EQ(test::ReadFile(root + "/notes.txt"), "mine");
  EXPECT_EQ(test::ReadFile(tmp.sub("ui/0.3.12/index.html")), "old version");

  // A second start rewrites everything again.
  test::WriteFile(root + "/app.css", "body{}");
  ASSERT_TRUE(ui::WriteRuntimeFiles(root).ok());
  EXPECT_TRUE(test::ReadFile(root + "/app.css") == SourceFile("app.css"));
}

TEST(WriteRuntimeFilesTest, StopsAtTheFirstFileThatCannotBeWritten) {
  struct Case {
    const char* blocker;        // made before the call
    bool blockerIsFolder;       // a folder where a file goes, or a file where a folder goes
    size_t writtenBefore;       // how many of the files in order are written
  };
  const std::vector<Case> cases = {
      {"index.html", true, 0},
      {"app.js", true, 2},
      {"assets", false, 3},
      {"assets/morvik-mark.png", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocker);
    test::TempDir tmp;
    const std::string root = tmp.sub("ui");
    if (c.blockerIsFolder) {
      fs::create_directories(root + "/" + c.blocker);
    } else {
      test::WriteFile(root + "/" + c.blocker, "not a folder");
    }

    auto index = ui::WriteRuntimeFiles(root);
    ASSERT_FALSE(index.ok());
    EXPECT_NE(index.error().message().find(root + "/" + c.blocker), std::string::npos) << index.error().message();
    for (size_t i = 0; i < kNames.size(); ++i) {
      const std::string path = root + "/" + kNames[i];
      if (i < c.writtenBefore) {
        EXPECT_TRUE(test::ReadFile(path) == SourceFile(kNames[i])) << kNames[i];
      } else if (kNames[i] != c.blocker) {
        EXPECT_FALSE(test::Exists(path)) << kNames[i] << " was written after the failure";
      }
    }
  }
}

}  // namespace
