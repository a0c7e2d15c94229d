// morvik-release: generate → a real nginx → the launcher's own roads; verify;
// refused names; byte-identical output; the command line as a process.
#include "release/release.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "launcher/client.h"
#include "support/nginx.h"
#include "tools_fixture.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// Substring test for process output and error messages.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whole-line match, stricter than Contains.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every path under `root` that ends in ".download".
std::vector<std::string> Leftovers(const std::string& root) {
  // Partial downloads carry the .download ending, so an empty result means none remain under root.
  std::vector<std::string> out;
  for (const auto& p : ListTree(root)) {
    if (p.ends_with(".download")) out.push_back(p);
  }
  return out;
}

// ---- generate → nginx → the launcher's roads → verify --------------------------

TEST(ReleaseEndToEnd, GeneratedReleaseOnNginxBringsAnEmptyFolderToACompleteClient) {
  // The release is served by nginx, so without it the test is skipped.
  if (NginxBinary().empty()) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  MakeClient(t.sub("client"));
  fs::create_directories(t.sub("pub"));
  Nginx nginx(t.sub("pub"));
  ASSERT_TRUE(nginx.Start());

  // One way for Sync to fill a folder: extra generate flags and lines its log must show.
  struct Road {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> expectedLines;
  };
  // Without --archive Sync fetches the files one by one; with it the release carries a zip that
  // Sync downloads and extracts.
  const Road roads[] = {
      {"files", {}, {"Checking client folder before download...", "Client file set downloaded."}},
      {"archive",
       {"--archive"},
       {"Downloading full client to " + t.sub("player-archive"), "Extracting zip archive...",
        "Full client extracted."}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // Each road gets its own release folder under the one nginx serves, so the two releases do not
    // collide.
    std::string rel = std::string("rel-") + road.name;
    // The mirror base is nginx's URL for that same folder, so the manifest's file URLs point back
    // at it.
    auto gen = GenerateCLI(t.sub("client"), t.sub("pub/" + rel), nginx.url("/" + rel), road.extra);
    ASSERT_EQ(gen.exitCode, 0) << gen.err;

    auto ctx = common::Context::Background();
    auto m = release::LoadManifest(ctx, nginx.url("/" + rel + "/manifest.json"), "");
    ASSERT_TRUE(m) << m.error().message();
    std::string player = t.sub(std::string("player-") + road.name);
    std::vector<std::string> lines;
    auto outcome = release::Sync(ctx, *m, player, release::SyncMode::kDownload,
                                 {[&](const std::string& l) { lines.push_back(l); }, nullptr});
    ASSERT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_TRUE(outcome.complete);
    for (const auto& l : road.expectedLines) EXPECT_TRUE(HasLine(lines, l)) << l;
    // Both roads end by writing the client marker.
    EXPECT_TRUE(HasLine(lines, "Client marker written: .morvik-client.json"));

    // What landed on disk: every client file, byte for byte, and a valid marker.
    for (const auto& [path, content] : ClientFiles()) EXPECT_EQ(ReadFile(player + "/" + path), content) << path;
    // The result wraps an optional: the outer check is that reading worked, the inner that a
    // marker exists.
    auto marker = launcher::readClientMarker(player);
    ASSERT_TRUE(marker && marker->has_value());
    EXPECT_TRUE((*marker)->ValidFor(*m));
    EXPECT_EQ((*marker)->ClientVersion, "1.2.3");
    // A complete folder with a valid marker leads the launcher to offer play.
    EXPECT_EQ(launcher::clientFolderState(player, *m).MainAction, "play");
    EXPECT_TRUE(Leftovers(player).empty());

    // verify, as a process, against the manifest's URL.
    auto missing = Release({"verify", "--manifest", nginx.url("/" + rel + "/nothing.json"), "--dir", player});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(Contains(missing.err, "manifest HTTP 404")) << missing.err;
    auto ok = Release({"verify", "--manifest", nginx.url("/" + rel + "/manifest.json"), "--dir", player});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    // Five client files, none needing repair.
    EXPECT_EQ(ok.out, "Checked 5 files: 0 need repair.\n");

    std::string world = ReadFile(player + "/data/world.pak");
    // XOR 1 flips the low bit of byte 1000, so the size stays and only the hash differs; the file
    // must be longer than 1000 bytes.
    world[1000] = static_cast<char>(world[1000] ^ 1);
    WriteFile(player + "/data/world.pak", world);
    fs::remove(player + "/readme.txt");
    // This verify reads the manifest from disk, not over HTTP.
    auto bad = Release({"verify", "--manifest", t.sub("pub/" + rel + "/manifest.json"), "--dir", player});
    // Exit 1 means some files need repair; each is listed with its state and reason before the
    // summary.
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    EXPECT_EQ(bad.out,
              "data/world.pak: outdated (sha256 mismatch)\n"
              "readme.txt: missing (missing)\n"
              "Checked 5 files: 2 need repair.\n");

    // The repair road, as a process, fixes exactly those two.
    auto repair = Release({"sync", "--repair", "--manifest", nginx.url("/" + rel + "/manifest.json"), "--dir", player});
    EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
    // The repair log names both files in path order and ends with its summary.
    EXPECT_TRUE(Contains(repair.out, "Repairing 2 files in " + player + "\n")) << repair.out;
    EXPECT_TRUE(Contains(repair.out, "Updated: data/world.pak\nUpdated: readme.txt\nRepair finished.\n"));
    // After repair the folder verifies with exit 0 again.
    EXPECT_EQ(Release({"verify", "--manifest", nginx.url("/" + rel + "/manifest.json"), "--dir", player}).exitCode, 0);
  }
}

// ---- the manifest's content ------------------------------------------------------

TEST(ReleaseGenerate, ManifestCarriesTheIndexMirrorsNewsArchiveAndLauncher) {
  TempDir t;
  MakeClient(t.sub("client"));
  // News with two channels, an account URL and two links; the title's < and & check that they
  // reach NewsText unchanged.
  WriteFile(t.sub("news.json"), R"({
    "channels": [
      {"id": "zbt", "name": "Closed beta", "status": "active",
       "news": [{"date": "2024-05-17", "title": "Patch <1.2.3>", "body": "Faster & calmer."}]},
      {"id": "test", "name": "Test", "status": "testing", "news": []}
    ],
    "auth": {"accountUrl": "http://127.0.0.1:9/account"},
    "links": {"site": "https://morvik.example", "map": "https://map.morvik.example"}
  })");
  // Bytes published as the launcher update.
  WriteFile(t.sub("launcher-bin"), "launcher build bytes");
  // A second mirror, news, an archive, the launcher with its version, and a fixed time.
  auto gen =
      GenerateCLI(t.sub("client"), t.sub("rel"), "https://cdn1.example/morvik/",
                  {"--mirror", "http://cdn2.example:8080/m", "--news", t.sub("news.json"), "--archive", "--launcher",
                   t.sub("launcher-bin"), "--launcher-version", "0.4.0", "--generated-at", "2024-05-17T10:20:30Z"});
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  // The summary counts the five files and their total size.
  EXPECT_EQ(gen.out, "Wrote " + t.sub("rel") + "/manifest.json: 5 files, 293.0 KiB\n");

  // Decodes the manifest written to disk, with no server involved.
  auto m = manifest::Decode(ReadFile(t.sub("rel/manifest.json")));
  ASSERT_TRUE(m) << m.error().message();
  const auto& mf = **m;
  EXPECT_EQ(mf.Schema, 1);
  EXPECT_EQ(mf.Project, "morvik-kz9");
  EXPECT_EQ(mf.GeneratedAt, "2024-05-17T10:20:30Z");
  EXPECT_EQ(mf.Client.Channel, "zbt");
  EXPECT_EQ(mf.Client.Version, "1.2.3");
  EXPECT_EQ(mf.Client.Build, "b42");
  EXPECT_EQ(mf.Client.Executable, "system/qd.exe");
  EXPECT_EQ(mf.Auth.AccountURL, "http://127.0.0.1:9/account");
  EXPECT_EQ(mf.Links.Site, "https://morvik.example");
  EXPECT_EQ(mf.Links.Map, "https://map.morvik.example");

  auto files = ClientFiles();
  ASSERT_EQ(mf.Client.Files.size(), files.size());
  // The manifest lists files in ClientFiles' order, so index i pairs them.
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = mf.Client.Files[i];
    EXPECT_EQ(f.Path, files[i].first);
    EXPECT_EQ(f.Size, static_cast<int64_t>(files[i].second.size()));
    EXPECT_EQ(f.SHA256, Sha256Hex(files[i].second));
    // One URL per mirror base, in the order given.
    ASSERT_EQ(f.URLs.size(), 2u);
    // The release folder holds the copy each URL points at.
    EXPECT_EQ(ReadFile(t.sub("rel/files/" + f.Path)), files[i].second);
  }
  // The path is percent-encoded: the space becomes %20 and each byte of the UTF-8 letters a %XX
  // pair; the first base's trailing slash is not doubled.
  EXPECT_EQ(mf.Client.Files[1].URLs[0], "https://cdn1.example/morvik/files/data/sub%20dir/%C3%BC%C3%B1%C3%AF.txt");
  EXPECT_EQ(mf.Client.Files[1].URLs[1], "http://cdn2.example:8080/m/files/data/sub%20dir/%C3%BC%C3%B1%C3%AF.txt");

  ASSERT_EQ(mf.Channels.size(), 2u);
  EXPECT_EQ(mf.Channels[0].Name, "Closed beta");
  EXPECT_EQ(mf.Channels[0].ClientBuild, "b42");     // filled in for the client's channel
  EXPECT_EQ(mf.Channels[0].PatchVersion, "1.2.3");  // likewise
  // Channels other than the client's get no build.
  EXPECT_EQ(mf.Channels[1].ClientBuild, "");
  // Date, " - " and title, then CRLF and the body; <, > and & stay as written.
  EXPECT_EQ(mf.NewsText("zbt"), "2024-05-17 - Patch <1.2.3>\r\nFaster & calmer.");

  // --archive adds one full-client zip named from project and version.
  ASSERT_EQ(mf.Client.FullClient.size(), 1u);
  const auto& a = mf.Client.FullClient[0];
  std::string zip = ReadFile(t.sub("rel/full/morvik-kz9-1.2.3.zip"));
  EXPECT_EQ(a.Name, "morvik-kz9-1.2.3.zip");
  EXPECT_EQ(a.Size, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(a.SHA256, Sha256Hex(zip));
  EXPECT_EQ(a.URLs[0], "https://cdn1.example/morvik/full/morvik-kz9-1.2.3.zip");
  // Another zip reader unpacks the same client.
  ASSERT_EQ(Shell("cd '" + t.path() + "' && unzip -q rel/full/morvik-kz9-1.2.3.zip -d unzipped"), 0);
  for (const auto& [rel, content] : files) EXPECT_EQ(ReadFile(t.sub("unzipped/" + rel)), content) << rel;

  EXPECT_EQ(mf.Launcher.Version, "0.4.0");
  // The update URL is the first mirror base, then launcher/, the version and the file's name.
  EXPECT_EQ(mf.Launcher.UpdateURL, "https://cdn1.example/morvik/launcher/0.4.0/launcher-bin");
  EXPECT_EQ(mf.Launcher.SHA256, Sha256Hex("launcher build bytes"));
  EXPECT_EQ(ReadFile(t.sub("rel/launcher/0.4.0/launcher-bin")), "launcher build bytes");
}

// ---- byte-identical output -----------------------------------------------------------

TEST(ReleaseGenerate, SameInputGivesByteIdenticalRelease) {
  TempDir t;
  MakeClient(t.sub("client"));
  // Regular files of a tree with their contents, in ListTree's sorted order, so two trees compare
  // as equal lists.
  auto tree = [&](const std::string& rel) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : ListTree(t.sub(rel))) {
      if (fs::is_regular_file(t.sub(rel + "/" + p))) out.emplace_back(p, ReadFile(t.sub(rel + "/" + p)));
    }
    return out;
  };
  // A fixed time keeps the clock out of the comparison; only job count, zone and file metadata
  // vary.
  const std::vector<std::string> fixed = {"--archive", "--generated-at", "2024-05-17T10:20:30Z"};
  auto withJobs = [&](std::vector<std::string> v, const char* jobs) {
    v.insert(v.end(), {"--jobs", jobs});
    return v;
  };
  // First run: one job, UTC.
  ASSERT_EQ(GenerateCLI(t.sub("client"), t.sub("a"), "http://m.example", withJobs(fixed, "1"), {"TZ=UTC"}).exitCode, 0);
  // Another zone, other thread count, other file times: the same bytes.
  fs::last_write_time(t.sub("client/data/world.pak"), fs::file_time_type::clock::now() - std::chrono::hours(1000));
  ::chmod(t.sub("client/readme.txt").c_str(), 0600);
  // Second run: four jobs, another zone, and an older modification time and other permissions on
  // two inputs.
  ASSERT_EQ(
      GenerateCLI(t.sub("client"), t.sub("b"), "http://m.example", withJobs(fixed, "4"), {"TZ=Asia/Tokyo"}).exitCode,
      0);
  auto a = tree("a");
  // Manifest, five files and the zip make seven.
  ASSERT_EQ(a.size(), 7u);  // manifest, five files, the zip
  EXPECT_TRUE(a == tree("b"));

  // SOURCE_DATE_EPOCH stands for --generated-at (1715941230 is 2024-05-17T10:20:30Z).
  ASSERT_EQ(
      GenerateCLI(t.sub("client"), t.sub("c"), "http://m.example", {"--archive"}, {"SOURCE_DATE_EPOCH=1715941230"})
          .exitCode,
      0);
  // No --jobs here, so the default job count must also give the same bytes.
  EXPECT_TRUE(a == tree("c"));

  // One changed byte changes the manifest and the archive.
  WriteFile(t.sub("client/readme.txt"), "MORVIK demo client!\n");
  // Generated from the changed readme.txt, so its manifest and zip must differ from a's.
  ASSERT_EQ(GenerateCLI(t.sub("client"), t.sub("d"), "http://m.example", fixed).exitCode, 0);
  EXPECT_NE(ReadFile(t.sub("a/manifest.json")), ReadFile(t.sub("d/manifest.json")));
  EXPECT_NE(ReadFile(t.sub("a/full/morvik-kz9-1.2.3.zip")), ReadFile(t.sub("d/full/morvik-kz9-1.2.3.zip")));
}

// ---- names the launcher would refuse -------------------------------------------------

TEST(ReleaseGenerate, RefusesWhatTheLauncherWouldRefuseNamingTheFile) {
  // Each case makes one bad entry in a fresh client folder and lists parts of the expected
  // message.
  struct Case {
    const char* what;
    std::function<void(const std::string& client, const std::string& outside)> make;
    std::vector<std::string> expected;  // parts of the message
  };
  // Makes the link's parent folders first, since the link may sit where MakeClient made none.
  auto link = [](const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(target, at);
  };
  // Names the path check refuses, backslashes, links leading out, to folders or nowhere, case-only
  // clashes, invalid UTF-8, a special file, and several bad names at once.
  const Case cases[] = {
      {"colon",
       [](auto& c, auto&) { WriteFile(c + "/maps/a:b.bin", "x"); },
       {"maps/a:b.bin: the launcher refuses this name (unsafe path: maps/a:b.bin)"}},
      {"drive-letter folder",
       [](auto& c, auto&) { WriteFile(c + "/C:/x.dll", "x"); },
       {"C:/x.dll: the launcher refuses this name (unsafe path: C:/x.dll)"}},
      {"backslashes climbing out",
       [](auto& c, auto&) { WriteFile(c + "/..\\..\\evil.dll", "x"); },
       {"..\\..\\evil.dll: the name holds a backslash"}},
      {"absolute link out",
       [&](auto& c, auto& o) { link(o + "/secret.txt", c + "/system/secret.txt"); },
       {"system/secret.txt: the link leads out of the client folder"}},
      {"relative link out",
       [&](auto& c, auto&) { link("../../outside/secret.txt", c + "/data/secret.txt"); },
       {"data/secret.txt: the link leads out of the client folder"}},
      {"link to the parent folder",
       [&](auto& c, auto&) { link("..", c + "/up"); },
       {"up: the link leads out of the client folder"}},
      {"link to a folder inside",
       [&](auto& c, auto&) { link("system", c + "/alias"); },
       {"alias: the link leads to a folder"}},
      {"broken link",
       [&](auto& c, auto&) { link("nowhere.bin", c + "/data/gone.bin"); },
       {"data/gone.bin: the link is broken"}},
      {"names differing only in case",
       [](auto& c, auto&) { WriteFile(c + "/System/QD.exe", "x"); },
       {"system/qd.exe: differs from System/QD.exe only in letter case"}},
      {"not UTF-8",
       [](auto& c, auto&) { WriteFile(c + "/data/bad\xFF.bin", "x"); },
       {"data/bad\xFF.bin: the name is not valid UTF-8"}},
      {"a pipe",
       [](auto& c, auto&) { ASSERT_EQ(::mkfifo((c + "/data/pipe").c_str(), 0644), 0); },
       {"data/pipe: neither a file nor a folder"}},
      {"several at once",
       [](auto& c, auto&) {
         // Two bad names: the message counts them, lists each indented and ends with advice.
         WriteFile(c + "/a:1", "x");
         WriteFile(c + "/b:2", "x");
       },
       {"2 file names in ", "  a:1: the launcher refuses", "  b:2: the launcher refuses",
        "Rename or remove these files and run again."}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh folder per case, so one case's bad entry cannot trip the next.
    TempDir t;
    MakeClient(t.sub("client"));
    // Target of the absolute-link case.
    WriteFile(t.sub("outside/secret.txt"), "not for players");
    tc.make(t.sub("client"), t.sub("outside"));
    auto r = GenerateCLI(t.sub("client"), t.sub("out/rel"), "http://m.example");
    // Exit 2 for each refusal.
    EXPECT_EQ(r.exitCode, 2);
    for (const auto& part : tc.expected) EXPECT_TRUE(Contains(r.err, part)) << r.err;
    // Nothing written, no staging folder left behind.
    EXPECT_FALSE(Exists(t.sub("out/rel")));
    // out may exist but must stay empty, so no staging folder survives a refusal.
    EXPECT_TRUE(!Exists(t.sub("out")) || ListTree(t.sub("out")).empty())
        << ::testing::PrintToString(ListTree(t.sub("out")));
  }
}

TEST(ReleaseGenerate, CancelledGenerationLeavesNothingBehind) {
  TempDir t;
  MakeClient(t.sub("client"));
  // The context is cancelled before Generate starts, so generation cannot finish.
  auto ctx = common::Context::WithCancel(nullptr);
  ctx->Cancel();
  release::GenerateOptions o;
  o.clientDir = t.sub("client");
  o.outDir = t.sub("out/rel");
  o.version = "1";
  o.mirrors = {"http://m.example"};
  o.archive = true;
  auto r = release::Generate(ctx, o, nullptr);
  ASSERT_FALSE(r);
  // The error must be recognised as a cancellation, not as another failure.
  EXPECT_TRUE(common::IsCancelled(r.error())) << r.error().message();
  // Nothing under out: neither the release nor staging.
  EXPECT_EQ(ListTree(t.sub("out")), std::vector<std::string>{});
}

TEST(ReleaseGenerate, LeavesOutTheLaunchersOwnFilesAndFollowsLinksInsideTheFolder) {
  TempDir t;
  MakeClient(t.sub("client"));
  // The marker and _downloads belong to the launcher, so the scan leaves them out and notes each.
  WriteFile(t.sub("client/.morvik-client.json"), "{}");
  WriteFile(t.sub("client/_downloads/old.zip"), "zip");
  // A link inside the folder to a file inside is followed and listed under its own path.
  fs::create_symlink("../readme.txt", t.sub("client/system/readme-link.txt"));
  auto r = release::ScanClientFolder(t.sub("client"));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> rels;
  for (const auto& f : r->files) rels.push_back(f.rel);
  // Sorted bytewise by relative path.
  EXPECT_EQ(rels,
            (std::vector<std::string>{"data/empty.bin", "data/sub dir/\xC3\xBC\xC3\xB1\xC3\xAF.txt", "data/world.pak",
                                      "readme.txt", "system/qd.exe", "system/readme-link.txt"}));
  EXPECT_EQ(r->notes, (std::vector<std::string>{".morvik-client.json: left out (the launcher's own file)",
                                                "_downloads: left out (the launcher's own file)"}));
}

// ---- the command line --------------------------------------------------------------

TEST(ReleaseCLI, ExitCodesAndMessages) {
  TempDir t;
  MakeClient(t.sub("client"));
  // Well-formed JSON with a key the news format does not know.
  WriteFile(t.sub("bad-news.json"), R"({"channels": [], "colour": "red"})");
  // A manifest whose one file path climbs out with ../x.
  WriteFile(
      t.sub("unsafe.json"),
      R"({"schema": 1, "project": "p", "client": {"files": [{"path": "../x", "size": 1, "urls": ["http://m/x"]}]}})");
  // A manifest whose file has no URLs.
  WriteFile(t.sub("no-mirrors.json"),
            R"({"schema": 1, "project": "p", "client": {"files": [{"path": "readme.txt", "size": 1}]}})");
  const std::string c = t.sub("client"), o = t.sub("out");
  // onStdout says which stream must hold part.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool onStdout;
    std::string part;
  };
  const std::vector<std::string> base = {"generate", "--client", c, "--out", o};
  // Appends flags to a generate call whose client and out are fixed.
  auto gen = [&](std::vector<std::string> more) {
    std::vector<std::string> v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // Help goes to stdout with exit 0 and errors to stderr with exit 2, except sync without mirrors,
  // which reports on stdout with exit 1.
  const Case cases[] = {
      {{}, 2, false, "usage: morvik-release <command>"},
      {{"--help"}, 0, true, "Commands:\n  generate"},
      {{"generate", "--help"}, 0, true, "--mirror URL"},
      {{"verify", "--help"}, 0, true, "Exit status: 0 complete, 1 some files need repair, 2 error."},
      {{"sync", "--help"}, 0, true, "Ctrl-C cancels"},
      {{"frobnicate"}, 2, false, "unknown command \"frobnicate\""},
      {gen({"--bogus"}), 2, false, "unknown option --bogus"},
      {gen({"--mirror", "http://m"}), 2, false, "no client version given (--version VERSION)"},
      {gen({"--version", "1"}), 2, false, "no mirror base given (--mirror URL, once per mirror)"},
      {gen({"--version", "1", "--mirror", "ftp://m"}), 2, false, "must begin with http:// or https://"},
      {gen({"--version", "1", "--mirror", "http://m", "--generated-at", "yesterday"}), 2, false,
       "is not an RFC 3339 UTC time"},
      {gen({"--version", "1", "--mirror", "http://m", "--executable", "game.exe"}), 2, false,
       "the executable game.exe is not among the client files"},
      {gen({"--version", "1", "--mirror", "http://m", "--news", t.sub("bad-news.json")}), 2, false,
       "unknown key \"colour\""},
      {gen({"--version", "1", "--mirror", "http://m", "--launcher", t.sub("client/readme.txt")}), 2, false,
       "needs its version (--launcher-version VERSION)"},
      {{"generate", "--client", c, "--out", c + "/release", "--version", "1", "--mirror", "http://m"},
       2,
       false,
       "must not be inside the client folder"},
      {{"generate", "--client", t.sub("nothing"), "--out", o, "--version", "1", "--mirror", "http://m"},
       2,
       false,
       "client folder " + t.sub("nothing")},
      {{"verify", "--manifest", t.sub("none.json"), "--dir", c}, 2, false, "manifest: open " + t.sub("none.json")},
      {{"verify", "--manifest", t.sub("unsafe.json")}, 2, false, "no client folder given (--dir DIR)"},
      {{"verify", "--manifest", t.sub("unsafe.json"), "--dir", c}, 2, false, "unsafe path: ../x"},
      {{"sync", "--dir", c}, 2, false, "no manifest given (--manifest FILE|URL)"},
      {{"sync", "--manifest", t.sub("no-mirrors.json"), "--dir", c},
       1,
       true,
       "Client mirrors are not configured yet. Choose an existing client folder for now.\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto r = Release(tc.args);
    EXPECT_EQ(r.exitCode, tc.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(tc.onStdout ? r.out : r.err, tc.part)) << r.out << r.err;
    // No case may create the out folder, not even a generate that fails late.
    EXPECT_FALSE(Exists(o));
  }
}

TEST(ReleaseCLI, ReplacesANonEmptyReleaseFolderOnlyWithForce) {
  TempDir t;
  MakeClient(t.sub("client"));
  // A file a user placed in the release folder.
  WriteFile(t.sub("out/keep.txt"), "someone's file");
  auto r = GenerateCLI(t.sub("client"), t.sub("out"), "http://m.example");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.err, "is not empty; choose another or pass --force")) << r.err;
  // The refusal leaves it untouched.
  EXPECT_EQ(ReadFile(t.sub("out/keep.txt")), "someone's file");

  // --force replaces the folder's content with the release.
  r = GenerateCLI(t.sub("client"), t.sub("out"), "http://m.example", {"--force"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Exists(t.sub("out/keep.txt")));
  // The count below adds the client and out folders themselves to both trees' entries; a staging
  // folder or old copy beside them would raise it.
  EXPECT_TRUE(Exists(t.sub("out/manifest.json")));
  // Nothing but the release folder beside it: no staging or old copies left.
  EXPECT_EQ(ListTree(t.path()).size(), ListTree(t.sub("client")).size() + 1 + 1 + ListTree(t.sub("out")).size());
}

}  // namespace
}  // namespace test
