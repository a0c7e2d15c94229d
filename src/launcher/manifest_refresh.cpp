// Manifest refresh and news slides.
#include "launcher/manifest_refresh.h"

#include <fmt/format.h>

#include "common/text.h"
#include "launcher/build_config.h"

namespace launcher {

namespace {
// Used both as the deadline of the load context and as the HTTP client timeout.
constexpr auto kLoadLimit = std::chrono::seconds(8);
}

// Client version "offline" makes ValidFor skip its version test. The manifest has no file index
// and no archives, so check and repair stop early and clientDownloadAvailable is false.
manifest::ManifestPtr bootstrapManifest() {
  auto m = std::make_shared<manifest::Manifest>();
  const std::string site = kSiteURL;
  const std::string account = kAccountURL;
  m->Schema = 1;
  m->Project = "morvik-kz9";
  m->Launcher.Version = kLauncherVersion;
  m->Launcher.Channel = "zbt";
  m->Auth.SessionURL = account + "/api/session";
  m->Auth.AccountURL = account + "/";
  m->Links.Site = site + "/";
  m->Links.Forum = std::string(kForumURL) + "/";
  m->Links.Account = account + "/";
  m->Links.Map = site + "/map/";
  m->Client.Channel = "zbt";
  m->Client.Version = "offline";
  m->Client.Build = "offline manifest";
  m->Client.Executable = "system/qd.exe";
  manifest::Channel ch;
  ch.ID = "zbt";
  ch.Name = "ZBT";
  ch.Status = "offline";
  ch.ClientBuild = "offline manifest";
  ch.PatchVersion = "offline";
  ch.News.push_back(manifest::NewsEntry{
      "offline", "Manifest пока недоступен",
      "Можно выбрать папку клиента и запускать игру. Проверка, repair и скачивание клиента включатся после "
      "загрузки remote manifest."});
  m->Channels.push_back(std::move(ch));
  return m;
}

std::vector<NewsSlide> manifestNewsSlides(const manifest::ManifestPtr& m) {
  // A null manifest gives one placeholder slide, so the page always has something to show.
  if (!m) return {NewsSlide{"", "Новостей пока нет", "Manifest пока не загрузил ленту сервера."}};
  std::vector<NewsSlide> slides;
  // News comes only from the channel that ActiveChannel returns for the client channel; if it
  // finds none, the placeholder below is used.
  if (const manifest::Channel* ch = m->ActiveChannel(m->Client.Channel)) {
    for (const auto& item : ch->News) {
      std::string title(common::TrimSpace(item.Title));
      std::string body(common::TrimSpace(item.Body));
      if (title.empty() && body.empty()) continue;
      slides.push_back(NewsSlide{std::string(common::TrimSpace(item.Date)), title.empty() ? "Новость" : title, body});
    }
  }
  if (slides.empty()) return {NewsSlide{"", "Новостей пока нет", "В manifest пока нет записей новостей."}};
  return slides;
}

common::Error AppState::refreshManifestWithMode(bool verbose) {
  // manifestMu_ serializes refreshes, while mu_ is taken only briefly to read the URL and to swap
  // in the result.
  std::lock_guard<std::mutex> refreshLock(manifestMu_);
  if (verbose) appendLog("Loading remote manifest...");
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mu_);
    url = settings_.ManifestURL;
  }
  // A blank setting falls back to the built-in default URL.
  if (common::IsBlank(url)) url = defaultManifestURL();

  manifest::ManifestPtr loaded;
  common::Error failure;
  {
    auto ctx = common::Context::WithTimeout(nullptr, kLoadLimit);
    common::HttpClient client(common::HttpClientOptions{kLoadLimit, httpCAFile});
    auto r = manifest::LoadURL(ctx, url, &client);
    if (r.ok()) {
      loaded = std::move(r).value();
    } else {
      failure = r.error();
    }
    ctx->Cancel();  // release the context before the refresh goes on
  }
  // A failed load keeps the current manifest and returns success. Quiet mode logs nothing at all.
  if (failure) {
    if (verbose) {
      appendLog(fmt::format("Manifest error: {}", failure.message()));
      appendLog("Offline mode remains active. You can still choose client folder and start the game.");
      refreshUI();
    }
    return {};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Readers see either the old manifest or the new one, never a partly loaded one.
    manifest_ = loaded;
  }
  if (verbose) {
    appendLog(fmt::format("Manifest loaded: project={} client={} build={}", loaded->Project, loaded->Client.Version,
                          loaded->Client.Build));
  }
  // The self-update check uses the new manifest, and the session refresh runs on its own task.
  // Verbose mode picks the logging variant; quiet mode picks refreshSessionQuiet.
  checkSelfUpdate(*loaded, verbose);
  if (verbose) {
    startTask([this] { refreshSession(); });
  } else {
    startTask([this] { refreshSessionQuiet(); });
  }
  refreshUI();
  return {};
}

}  // namespace launcher
