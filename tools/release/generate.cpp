// Generating a release folder: hashing on every core, the manifest, the
// optional full-client zip and launcher build, all built in a staging folder.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/path.h"
#include "common/text.h"
#include "common/time.h"
#include "patcher/sha256.h"
#include "release/release.h"

namespace release {

using common::Error;
using json = nlohmann::ordered_json;

// ---- addresses ------------------------------------------------------------------

std::string MirrorURL(std::string_view base, std::string_view rel) {
  // Uppercase hex digits for percent-encoding; a byte is written as '%' followed by its high and
  // then its low nibble, so a space (0x20) becomes %20.
  static const char kHex[] = "0123456789ABCDEF";
  std::string url(base);
  url += '/';
  // Reading each byte as unsigned char keeps bytes above 0x7F non-negative, so isalnum gets a
  // valid argument and c >> 4 stays in 0..15.
  for (unsigned char c : rel) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// Returns the base with its trailing slashes removed, or an error quoting the base; Generate calls
// it once per mirror before any file is read.
common::Result<std::string> NormalizeMirrorBase(std::string_view base) {
  std::string b(base);
  auto bad = [&](const char* why) { return Error::New(fmt::format("mirror base \"{}\" {}", b, why)); };
  if (!b.starts_with("http://") && !b.starts_with("https://")) return bad("must begin with http:// or https://");
  for (unsigned char c : b) {
    // Any byte at or below space, and DEL, is refused; MirrorURL appends the base without encoding
    // it, so such bytes would otherwise reach the URL as they are.
    if (c <= 0x20 || c == 0x7F) return bad("must not hold spaces or control characters");
  }
  if (b.find_first_of("?#") != std::string::npos) return bad("must not hold a query or a fragment");
  while (b.ends_with('/')) b.pop_back();
  size_t hostStart = b.find("://") + 3;
  if (hostStart >= b.size() || b[hostStart] == '/') return bad("has no host");
  return b;
}

// ---- time ---------------------------------------------------------------------------

namespace {

// Parses "YYYY-MM-DDTHH:MM:SSZ" into seconds since the epoch.
std::optional<int64_t> ParseRFC3339UTC(const std::string& s) {
  // All seven fields start at zero so a partial sscanf leaves no garbage; the count must be
  // exactly 7.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char tail = 0;
  // The exact length of 20 plus the separators checked at fixed positions refuse fractional
  // seconds, zone offsets and lowercase 't' or 'z', even where sscanf alone would accept them.
  if (s.size() != 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 7 ||
      tail != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Years before 1970 are refused, so the returned count is never negative; a seconds field of 60
  // passes this check.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC and normalises values past the month's end into the next month
  // instead of failing.
  time_t t = ::timegm(&tm);
  // A day that does not exist (31 February) comes back normalised: refuse it.
  std::tm back{};
  ::gmtime_r(&t, &back);
  // The round trip through gmtime_r catches normalised days: day 31 in month 4 comes back as day 1
  // of month 5 and is refused.
  if (back.tm_mday != d || back.tm_mon != mo - 1) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

// Order of precedence: an explicit value, then SOURCE_DATE_EPOCH, then the current time.
common::Result<std::string> ResolveGeneratedAt(const std::string& explicitValue) {
  if (!explicitValue.empty()) {
    if (!ParseRFC3339UTC(explicitValue)) {
      return Error::New(
          fmt::format("generatedAt \"{}\" is not an RFC 3339 UTC time with whole seconds, like 2024-05-17T10:20:30Z",
                      explicitValue));
    }
    // An accepted explicit value is returned exactly as given, not reformatted.
    return explicitValue;
  }
  // A set, non-empty SOURCE_DATE_EPOCH fixes the time, so repeated runs over the same folder give
  // the same generatedAt and, through it, the same zip entry times.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(epoch, &end, 10);
    // Trailing characters (checked through end), overflow (errno set by strtoll) and negative
    // counts are all refused; "123x" fails on end.
    if (*end != '\0' || errno != 0 || v < 0) {
      return Error::New(fmt::format("SOURCE_DATE_EPOCH \"{}\" is not a count of seconds", epoch));
    }
    return common::FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(v)));
  }
  return common::NowRFC3339();
}

// ---- the manifest's text ---------------------------------------------------------

std::string EncodeManifest(const manifest::Manifest& m) {
  // ordered_json keeps keys in insertion order, so the written text follows the order of the
  // assignments below.
  json doc;
  doc["schema"] = m.Schema;
  doc["project"] = m.Project;
  doc["generatedAt"] = m.GeneratedAt;
  doc["launcher"] = json{{"version", m.Launcher.Version},
                         {"channel", m.Launcher.Channel},
                         {"updateUrl", m.Launcher.UpdateURL},
                         {"sha256", m.Launcher.SHA256},
                         {"notes", json(m.Launcher.Notes)}};
  doc["auth"] = json{{"sessionUrl", m.Auth.SessionURL}, {"accountUrl", m.Auth.AccountURL}};
  doc["links"] =
      json{{"site", m.Links.Site}, {"forum", m.Links.Forum}, {"account", m.Links.Account}, {"map", m.Links.Map}};
  json client;
  client["channel"] = m.Client.Channel;
  client["version"] = m.Client.Version;
  client["build"] = m.Client.Build;
  client["installSubdir"] = m.Client.InstallSubdir;
  client["executable"] = m.Client.Executable;
  // fullClient is always written as an array, so a release without a zip still holds an empty
  // list.
  client["fullClient"] = json::array();
  for (const auto& a : m.Client.FullClient) {
    client["fullClient"].push_back(
        json{{"name", a.Name}, {"version", a.Version}, {"size", a.Size}, {"sha256", a.SHA256}, {"urls", json(a.URLs)}});
  }
  // Files appear in the order of m.Client.Files, which Generate fills in scan order.
  client["files"] = json::array();
  for (const auto& f : m.Client.Files) {
    client["files"].push_back(json{{"path", f.Path}, {"size", f.Size}, {"sha256", f.SHA256}, {"urls", json(f.URLs)}});
  }
  doc["client"] = std::move(client);
  // Channels are always an array, even when empty; each channel's news list is built first and
  // then moved into its object.
  doc["channels"] = json::array();
  for (const auto& c : m.Channels) {
    json news = json::array();
    for (const auto& n : c.News) news.push_back(json{{"date", n.Date}, {"title", n.Title}, {"body", n.Body}});
    doc["channels"].push_back(json{{"id", c.ID},
                                   {"name", c.Name},
                                   {"status", c.Status},
                                   {"clientBuild", c.ClientBuild},
                                   {"patchVersion", c.PatchVersion},
                                   {"checksumIndexUrl", c.ChecksumIndexURL},
                                   {"news", std::move(news)}});
  }
  // Invalid UTF-8 cannot reach here (names are checked when scanned, the news
  // file is parsed as JSON); "replace" keeps the encoder from throwing anyway.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// ---- the news file ------------------------------------------------------------------

struct NewsInput {
  // Channels read from the file, in file order.
  std::vector<manifest::Channel> channels;
  // Set when the file has a "channels" list at all, even an empty one; Generate then uses the
  // file's list and adds no default channel.
  bool hasChannels = false;
  // Left at its defaults when the file has no "auth" member.
  manifest::Auth auth;
  manifest::Links links;
};

// Reads the optional input file:
//   {"channels": [{"id", "name", "status", "clientBuild", "patchVersion",
//                  "checksumIndexUrl", "news": [{"date", "title", "body"}]}],
//    "auth": {"sessionUrl", "accountUrl"},
//    "links": {"site", "forum", "account", "map"}}
// Every member is optional; an unknown key or a value that is not a string
// (a list or object where one is expected) is an error naming it.
common::Result<NewsInput> ReadNewsFile(const std::string& path) {
  // A read failure is wrapped with "news file:" so the caller sees which input failed.
  auto text = common::ReadFile(path);
  if (!text) return Error::Wrap("news file: " + text.error().message(), text.error());
  json doc;
  // json::parse throws on malformed text; the exception becomes an error naming the file and
  // carrying the parser's message.
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    return Error::New(fmt::format("news file {}: not valid JSON: {}", path, e.what()));
  }
  NewsInput in;
  std::string where;
  // Every error from this reader is prefixed with the file path.
  auto fail = [&](const std::string& what) { return Error::New(fmt::format("news file {}: {}", path, what)); };
  // Copies the string members of `obj` into `fields`; anything else is an error.
  auto strings = [&](const json& obj, const std::string& at,
                     std::initializer_list<std::pair<const char*, std::string*>> fields,
                     const char* listKey = nullptr) -> std::optional<Error> {
    // `at` names the position for messages, so a number as a title at channels[0].news[1] is
    // reported as "channels[0].news[1].title must be a string".
    if (!obj.is_object()) return fail(at + " must be an object");
    for (const auto& [key, value] : obj.items()) {
      // The caller handles listKey itself, so it is skipped here rather than rejected as unknown.
      if (listKey != nullptr && key == listKey) continue;
      bool known = false;
      for (const auto& [name, target] : fields) {
        if (key != name) continue;
        known = true;
        // A null value counts as absent: the target keeps its current value.
        if (value.is_null()) break;
        if (!value.is_string()) return fail(fmt::format("{}.{} must be a string", at, key));
        *target = value.get<std::string>();
      }
      if (!known) return fail(fmt::format("unknown key \"{}\" in {}", key, at));
    }
    return std::nullopt;
  };
  // The document must be one object; a top-level array or string is refused.
  if (!doc.is_object()) return fail("the document must be one JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (key == "auth") {
      if (auto err = strings(value, "auth", {{"sessionUrl", &in.auth.SessionURL}, {"accountUrl", &in.auth.AccountURL}}))
        return *err;
    } else if (key == "links") {
      if (auto err = strings(value, "links",
                             {{"site", &in.links.Site},
                              {"forum", &in.links.Forum},
                              {"account", &in.links.Account},
                              {"map", &in.links.Map}}))
        return *err;
    } else if (key == "channels") {
      if (!value.is_array()) return fail("channels must be a list");
      // Set as soon as a list is seen, before its entries are checked.
      in.hasChannels = true;
      for (size_t i = 0; i < value.size(); ++i) {
        const json& c = value[i];
        std::string at = fmt::format("channels[{}]", i);
        manifest::Channel ch;
        // "news" is passed as listKey so the per-channel news list is not rejected as an unknown
        // key.
        if (auto err = strings(c, at,
                               {{"id", &ch.ID},
                                {"name", &ch.Name},
                                {"status", &ch.Status},
                                {"clientBuild", &ch.ClientBuild},
                                {"patchVersion", &ch.PatchVersion},
                                {"checksumIndexUrl", &ch.ChecksumIndexURL}},
                               "news"))
          return *err;
        // A missing or null news member leaves the channel with no news.
        if (c.contains("news") && !c["news"].is_null()) {
          if (!c["news"].is_array()) return fail(at + ".news must be a list");
          for (size_t k = 0; k < c["news"].size(); ++k) {
            manifest::NewsEntry n;
            if (auto err = strings(c["news"][k], fmt::format("{}.news[{}]", at, k),
                                   {{"date", &n.Date}, {"title", &n.Title}, {"body", &n.Body}}))
              return *err;
            ch.News.push_back(std::move(n));
          }
        }
        // A channel is added only after all its news entries passed, so no partly read channel is
        // kept.
        in.channels.push_back(std::move(ch));
      }
    } else {
      // Any top-level key other than the three known ones stops the read.
      return fail(fmt::format("unknown key \"{}\" (expected channels, auth, links)", key));
    }
  }
  return in;
}

// ---- hashing and copying ----------------------------------------------------------

constexpr size_t kChunk = 1 << 20;

// Closes the descriptor when it goes out of scope; code that closes by hand sets fd to -1 first so
// the destructor does not close it again.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `src` once: hashes it and, when `dest` is not empty, writes a copy.
// Checks that the file still has the size the scan saw.
common::Result<std::string> HashAndCopy(const common::ContextPtr& ctx, const SourceFile& src, const std::string& dest,
                                        std::vector<unsigned char>& buffer, std::atomic<int64_t>& bytesDone) {
  // The guard closes the input on every return path below.
  FdGuard in{::open(src.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return Error::FromErrno(errno, "open " + src.path);
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FdGuard out;
  if (!dest.empty()) {
    // Missing parent folders of the copy are created first, e.g. files/a/b for files/a/b/c.pak.
    if (Error err = common::MakeDirs(common::DirName(dest), 0755)) return err;
    // O_TRUNC makes a rerun overwrite any earlier copy instead of appending to it.
    out.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) return Error::FromErrno(errno, "create " + dest);
  }
  // One digest per call; the caller's buffer is reused across files so each worker allocates its
  // chunk once.
  patcher::Sha256 digest;
  if (!digest.ok()) return Error::New("sha256: cannot start a digest");
  int64_t total = 0;
  for (;;) {
    // Cancellation is checked before each read, so a cancelled run stops within one buffer-sized
    // read.
    if (Error err = ctx->Err()) return err;
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + src.path);
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    // The copy gets exactly the bytes that were hashed, in the same pass.
    if (out.fd >= 0) {
      if (Error err = common::WriteAll(
              out.fd, std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)), dest)) {
        return err;
      }
    }
    total += n;
    // Relaxed order is enough: the counter is only read for progress and never orders other
    // memory.
    bytesDone.fetch_add(n, std::memory_order_relaxed);
  }
  // Comparing the bytes read with the size from the scan catches a file that grew or shrank in
  // between, which would otherwise put a size and a hash in the manifest that disagree.
  if (total != src.size) {
    return Error::New(
        fmt::format("{} changed while it was read ({} bytes, {} before); run again once the folder "
                    "stays unchanged",
                    src.rel, total, src.size));
  }
  if (out.fd >= 0) {
    // The copy is closed by hand so a failure reported by close is returned instead of being
    // dropped by the guard.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return Error::FromErrno(errno, "close " + dest);
  }
  return digest.hexDigest();
}

// Runs `work(i)` for i in [0, n) on `jobs` threads; the first error (by index)
// is returned and cancels the rest. `progress` runs on the calling thread
// about five times a second while the workers run.
Error ParallelFor(const common::ContextPtr& parent, size_t n, int jobs, const std::vector<size_t>& order,
                  const std::function<Error(const common::ContextPtr&, size_t, std::vector<unsigned char>&)>& work,
                  const std::function<void()>& progress) {
  // A child context: a failing work item cancels its siblings through it without cancelling the
  // caller's context.
  auto ctx = common::Context::WithCancel(parent);
  // One slot per index, each written only by the worker that ran that index, so no lock is needed
  // and "first by index" does not depend on thread timing.
  std::vector<Error> errors(n);
  std::atomic<size_t> next{0};
  std::atomic<int> running{0};
  auto worker = [&] {
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
      // fetch_add gives each position in order to exactly one worker; a worker stops once
      // positions run out or the context is done.
      size_t k = next.fetch_add(1);
      if (k >= order.size() || ctx->Done()) break;
      size_t i = order[k];
      if (Error err = work(ctx, i, buffer)) {
        errors[i] = std::move(err);
        ctx->Cancel();
      }
    }
    // Each worker lowers the count as it exits; the calling thread polls it to know when to stop
    // reporting progress.
    running.fetch_sub(1);
  };
  // Threads are clamped to 1..max(n,1): 16 jobs for 3 files start 3 threads; 0 jobs or 0 items
  // start one thread, which finds no work and exits.
  jobs = std::max(1, std::min<int>(jobs, static_cast<int>(std::max<size_t>(n, 1))));
  // Set before any thread starts, so the polling loop cannot see zero before the workers begin.
  running = jobs;
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(worker);
  while (running.load() > 0) {
    if (progress) progress();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : threads) t.join();
  // One last call after the join reports the final counts.
  if (progress) progress();
  // The parent's own cancellation wins over the errors it caused.
  if (Error err = parent->Err()) return err;
  // Real failures come before cancellations: if index 5 failed with a read error and index 0 was
  // cancelled because of it, index 5's error is returned.
  for (auto& e : errors) {
    if (e && !common::IsCancelled(e)) return e;
  }
  // Only cancellation errors remain at this point; the first by index is returned.
  for (auto& e : errors) {
    if (e) return e;
  }
  return {};
}

// ---- zip ---------------------------------------------------------------------------

struct ZipState {
  // The context polled by the cancel callback.
  common::ContextPtr ctx;
  // Points at WriteZip's parameter; this state lives on WriteZip's stack and is used only until
  // zip_close returns.
  const StepProgressFunc* progress;
  // Sum of the source file sizes, used to turn libzip's done fraction into bytes.
  int64_t total;
  // Time of the last report; the default value lets the first callback report at once.
  std::chrono::steady_clock::time_point last;
};

// MS-DOS date and time fields of `epochSeconds` in UTC (the zip format has no
// zone; a fixed value keeps the archive the same on every machine).
std::pair<zip_uint16_t, zip_uint16_t> DosTime(int64_t epochSeconds) {
  // Broken into UTC fields, so the result is the same on every machine regardless of its zone.
  time_t t = static_cast<time_t>(epochSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  if (tm.tm_year < 80) {  // before 1980: the format's first day
    tm = std::tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  }
  // Hour in bits 11-15, minute in bits 5-10, seconds halved in bits 0-4: 10:20:30 gives
  // (10<<11)|(20<<5)|15 = 21135.
  auto time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // Years since 1980 in bits 9-15, month 1-12 in bits 5-8, day in bits 0-4; the 1980 fallback,
  // month 1, day 1, gives 33.
  auto date = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Adds libzip's last error text for the archive to the message.
Error ZipError(zip_t* za, const std::string& what) { return Error::New(fmt::format("{}: {}", what, zip_strerror(za))); }

// Writes the files into a deflate zip at `path` (ZIP64 where sizes or counts
// need it), entries in the given order, each with the same time and mode.
Error WriteZip(const common::ContextPtr& ctx, const std::string& path, const std::vector<SourceFile>& files,
               int64_t epochSeconds, const StepProgressFunc& progress) {
  int zerr = 0;
  // ZIP_TRUNCATE replaces any existing archive at the path instead of adding to it.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    // When opening fails there is no archive to ask, so the message is built from the returned
    // code.
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = Error::New(fmt::format("create {}: {}", path, zip_error_strerror(&e)));
    zip_error_fini(&e);
    return err;
  }
  auto [dosTime, dosDate] = DosTime(epochSeconds);
  int64_t total = 0;
  // Total of all source sizes, for progress only.
  for (const auto& f : files) total += f.size;
  for (const auto& f : files) {
    // Whole file from offset 0; the data is read later, during zip_close.
    zip_source_t* src = zip_source_file(za, f.path.c_str(), 0, -1);
    if (src == nullptr) {
      Error err = ZipError(za, "zip " + f.rel);
      zip_discard(za);
      return err;
    }
    // Entry names are the relative paths, flagged as UTF-8.
    zip_int64_t idx = zip_file_add(za, f.rel.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The source is freed here because zip_file_add did not take it; after a successful add the
      // archive owns it.
      zip_source_free(src);
      Error err = ZipError(za, "zip " + f.rel);
      zip_discard(za);
      return err;
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // Every entry gets deflate, the same DOS time and the same mode, so the archive depends only
    // on file contents and order.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, i, dosTime, dosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100644) << 16) != 0) {
      Error err = ZipError(za, "zip " + f.rel);
      zip_discard(za);
      return err;
    }
  }
  // The callbacks get this state as user data; it outlives them because zip_close runs in this
  // function.
  ZipState state{ctx, &progress, total, {}};
  // With a precision of 0.001 libzip may call back on every 0.1% step; the callback limits reports
  // to one per 200 ms plus the final one.
  zip_register_progress_callback_with_state(
      za, 0.001,
      [](zip_t*, double done, void* ud) {
        auto* s = static_cast<ZipState*>(ud);
        auto now = std::chrono::steady_clock::now();
        if (*s->progress && (now - s->last > std::chrono::milliseconds(200) || done >= 1.0)) {
          s->last = now;
          (*s->progress)(
              StepProgress{"Zipping", static_cast<int64_t>(done * static_cast<double>(s->total)), s->total, 0, 0});
        }
      },
      nullptr, &state);
  // Returning 1 once the context is done makes libzip stop writing during zip_close.
  zip_register_cancel_callback_with_state(
      za, [](zip_t*, void* ud) { return static_cast<ZipState*>(ud)->ctx->Done() ? 1 : 0; }, nullptr, &state);
  // Reading, compressing and writing all happen inside zip_close; on failure a cancelled context
  // is reported as cancellation rather than as a libzip error.
  if (zip_close(za) != 0) {
    Error err = ctx->Err();
    if (!err) err = ZipError(za, "write " + path);
    // zip_discard frees the handle after a failed close, and the partial file is removed.
    zip_discard(za);
    ::unlink(path.c_str());
    return err;
  }
  return {};
}

// ---- the staging folder ------------------------------------------------------------

Error RemoveTree(const std::string& path) {
  // lstat, not stat: a symbolic link is unlinked as a link and its target is never entered; a
  // missing path counts as already removed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Error::FromErrno(errno, "open folder " + path);
    // Names are collected and the folder closed before recursing, so only one folder handle is
    // open at a time.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (Error err = RemoveTree(path + "/" + n)) return err;
    }
    // The folder itself goes last, once its entries are gone.
    if (::rmdir(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
    return {};
  }
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return {};
}

// A folder that cannot be opened counts as not empty, so Generate refuses it without --force.
bool IsEmptyFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Removes the staging folder unless released.
struct Staging {
  // Cleared after the staging folder is moved into place, so the destructor removes only
  // unfinished work.
  std::string path;
  ~Staging() {
    // Best effort: a removal error is ignored here.
    if (!path.empty()) (void)RemoveTree(path);
  }
};

std::string Absolute(const std::string& path) {
  // Absolute paths are only cleaned.
  if (!path.empty() && path[0] == '/') return common::CleanPath(path);
  char cwd[PATH_MAX];
  // If the working folder cannot be read, the cleaned path stays relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return common::CleanPath(path);
  return common::JoinPath(cwd, path);
}

// Everything after the last '/', or the whole path when there is none.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- generate ------------------------------------------------------------------------

common::Result<GenerateResult> Generate(const common::ContextPtr& ctx, const GenerateOptions& o,
                                        const StepProgressFunc& progress) {
  // Everything that can be checked without reading the client is checked first.
  if (common::IsBlank(o.clientDir)) return Error::New("no client folder given (--client DIR)");
  // Each required option is checked before any file is read, each with the flag to pass.
  if (common::IsBlank(o.outDir)) return Error::New("no release folder given (--out DIR)");
  if (common::IsBlank(o.version)) return Error::New("no client version given (--version VERSION)");
  if (common::IsBlank(o.project)) return Error::New("the project must not be blank (--project ID)");
  if (o.mirrors.empty()) return Error::New("no mirror base given (--mirror URL, once per mirror)");
  std::vector<std::string> mirrors;
  // Bases keep their order: every URL list follows it, and the launcher's update URL uses the
  // first one.
  for (const auto& m : o.mirrors) {
    auto base = NormalizeMirrorBase(m);
    if (!base) return base.error();
    mirrors.push_back(*base);
  }
  auto generatedAt = ResolveGeneratedAt(o.generatedAt);
  if (!generatedAt) return generatedAt.error();
  // Should the resolved time not parse, zip entries get time zero, which DosTime raises to its
  // 1980 fallback.
  int64_t epochSeconds = ParseRFC3339UTC(*generatedAt).value_or(0);
  // A launcher build and its version must be given together; either one alone is refused.
  if (!o.launcherFile.empty() && common::IsBlank(o.launcherVersion)) {
    return Error::New("a launcher build needs its version (--launcher-version VERSION)");
  }
  if (o.launcherFile.empty() && !o.launcherVersion.empty()) {
    return Error::New("--launcher-version needs the launcher build itself (--launcher FILE)");
  }
  // Default archive name: project "p" and version "1.2" give "p-1.2.zip".
  std::string archiveName = o.archiveName.empty() ? o.project + "-" + o.version + ".zip" : o.archiveName;
  if (o.archive) {
    // The name must pass SafeJoin and hold no slash of either kind, since it becomes a single file
    // under full/.
    if (auto joined = patcher::SafeJoin("/", archiveName);
        !joined || archiveName.find('/') != std::string::npos || archiveName.find('\\') != std::string::npos) {
      return Error::New(fmt::format("archive name \"{}\" must be a plain file name the launcher accepts", archiveName));
    }
  }
  if (!o.launcherFile.empty()) {
    std::string v = o.launcherVersion;
    // The launcher version becomes one folder level under launcher/, so the same rules apply.
    if (auto joined = patcher::SafeJoin("/", v); !joined || v.find_first_of("/\\") != std::string::npos) {
      return Error::New(fmt::format("launcher version \"{}\" cannot name a folder", v));
    }
  }

  const std::string clientAbs = Absolute(o.clientDir);
  const std::string outAbs = Absolute(o.outDir);
  // Comparing with clientAbs + "/" keeps a sibling such as /x/client2 from counting as inside
  // /x/client.
  if (outAbs == clientAbs || outAbs.starts_with(clientAbs + "/")) {
    return Error::New(
        fmt::format("the release folder {} must not be inside the client folder {}", o.outDir, o.clientDir));
  }
  struct stat outSt {};
  bool outExists = ::stat(outAbs.c_str(), &outSt) == 0;
  if (outExists && !S_ISDIR(outSt.st_mode)) return Error::New(fmt::format("{} exists and is not a folder", o.outDir));
  // A non-empty release folder is replaced only with --force; the actual replacement happens only
  // after everything is built.
  if (outExists && !IsEmptyFolder(outAbs) && !o.force) {
    return Error::New(
        fmt::format("the release folder {} is not empty; choose another or pass --force to replace it", o.outDir));
  }

  // Without a news file, auth and links stay at their defaults and a default channel is made
  // below.
  NewsInput news;
  if (!o.newsFile.empty()) {
    auto in = ReadNewsFile(o.newsFile);
    if (!in) return in.error();
    news = std::move(in).value();
  }

  auto scan = ScanClientFolder(o.clientDir);
  if (!scan) return scan.error();
  GenerateResult result;
  result.notes = scan->notes;
  const auto& files = scan->files;
  // An empty scan is an error, not an empty release.
  if (files.empty()) return Error::New(fmt::format("the client folder {} holds no files", o.clientDir));

  std::string executable = o.executable;
  // Backslashes become '/', so a Windows-style relative path matches the scanned paths written
  // with '/'.
  std::replace(executable.begin(), executable.end(), '\\', '/');
  if (!executable.empty()) {
    bool found = std::any_of(files.begin(), files.end(), [&](const SourceFile& f) { return f.rel == executable; });
    if (!found) {
      return Error::New(fmt::format("the executable {} is not among the client files; give its path relative to {}",
                                    o.executable, o.clientDir));
    }
  } else if (std::none_of(files.begin(), files.end(), [](const SourceFile& f) { return f.rel == "system/qd.exe"; })) {
    // Only a note: the release is still built.
    result.notes.push_back(
        "no --executable given and no system/qd.exe in the client: the launcher will not find the game");
  }

  // Build everything beside the release folder, then move it into place.
  std::string parent = common::DirName(outAbs);
  // The staging folder is created beside the release folder, so the final rename stays within one
  // file system.
  if (Error err = common::MakeDirs(parent, 0755)) return err;
  std::string tmpl = outAbs + ".staging-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::FromErrno(errno, "create a staging folder beside " + o.outDir);
  // From here on, every early return removes the staging folder.
  Staging staging{tmpl};
  ::chmod(staging.path.c_str(), 0755);

  // Hash (and copy) on every core, biggest files first so the threads finish together.
  int64_t totalBytes = 0;
  for (const auto& f : files) totalBytes += f.size;
  std::vector<std::string> digests(files.size());
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Largest first; stable_sort keeps equal sizes in scan order, so the schedule is the same on
  // every run.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  std::atomic<int64_t> bytesDone{0};
  std::atomic<int> filesDone{0};
  // hardware_concurrency may report 0; at least one job is used.
  int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string step = o.copyFiles ? "Hashing and copying" : "Hashing";
  Error err = ParallelFor(
      ctx, files.size(), jobs, order,
      [&](const common::ContextPtr& wctx, size_t i, std::vector<unsigned char>& buffer) -> Error {
        // Copies go under files/ with the same relative path as their URLs.
        std::string dest = o.copyFiles ? staging.path + "/files/" + files[i].rel : std::string();
        auto sha = HashAndCopy(wctx, files[i], dest, buffer, bytesDone);
        if (!sha) return sha.error();
        // Each index's digest slot is written by one worker only, so no lock is needed.
        digests[i] = std::move(sha).value();
        filesDone.fetch_add(1);
        return {};
      },
      [&] {
        if (progress) {
          progress(StepProgress{step, bytesDone.load(), totalBytes, filesDone.load(), static_cast<int>(files.size())});
        }
      });
  // A failed or cancelled run returns here; the staging guard removes the partial copies.
  if (err) return err;

  manifest::Manifest m;
  m.Schema = 1;
  m.Project = o.project;
  m.GeneratedAt = *generatedAt;
  m.Auth = news.auth;
  m.Links = news.links;
  m.Client.Channel = o.channel;
  m.Client.Version = o.version;
  m.Client.Build = o.build;
  m.Client.Executable = executable;
  m.Client.Files.reserve(files.size());
  // Files keep scan order; digests[i] lines up with files[i] whatever order they were hashed in.
  for (size_t i = 0; i < files.size(); ++i) {
    manifest::ClientFile f;
    f.Path = files[i].rel;
    f.Size = files[i].size;
    f.SHA256 = digests[i];
    // One URL per mirror, in mirror order.
    for (const auto& base : mirrors) f.URLs.push_back(MirrorURL(base, "files/" + files[i].rel));
    m.Client.Files.push_back(std::move(f));
  }

  // The archive is built from the source files, not from the staged copies.
  if (o.archive) {
    if (Error e = common::MakeDirs(staging.path + "/full", 0755)) return e;
    std::string zipPath = staging.path + "/full/" + archiveName;
    if (Error e = WriteZip(ctx, zipPath, files, epochSeconds, progress)) return e;
    std::atomic<int64_t> ignored{0};
    std::vector<unsigned char> buffer(kChunk);
    struct stat zst {};
    // The size comes from stat, so the size check in HashAndCopy compares against the finished
    // archive.
    if (::stat(zipPath.c_str(), &zst) != 0) return Error::FromErrno(errno, "stat " + zipPath);
    auto sha =
        HashAndCopy(ctx, SourceFile{archiveName, zipPath, static_cast<int64_t>(zst.st_size)}, {}, buffer, ignored);
    if (!sha) return sha.error();
    manifest::Archive a;
    a.Name = archiveName;
    a.Version = o.version;
    a.Size = static_cast<int64_t>(zst.st_size);
    a.SHA256 = *sha;
    for (const auto& base : mirrors) a.URLs.push_back(MirrorURL(base, "full/" + archiveName));
    m.Client.FullClient.push_back(std::move(a));
  }

  if (!o.launcherFile.empty()) {
    struct stat lst {};
    if (::stat(o.launcherFile.c_str(), &lst) != 0) return Error::FromErrno(errno, "launcher build " + o.launcherFile);
    if (!S_ISREG(lst.st_mode)) return Error::New(fmt::format("launcher build {} is not a file", o.launcherFile));
    std::string name = BaseName(o.launcherFile);
    std::string rel = "launcher/" + o.launcherVersion + "/" + name;
    std::atomic<int64_t> ignored{0};
    std::vector<unsigned char> buffer(kChunk);
    auto sha = HashAndCopy(ctx, SourceFile{name, o.launcherFile, static_cast<int64_t>(lst.st_size)},
                           staging.path + "/" + rel, buffer, ignored);
    if (!sha) return sha.error();
    m.Launcher.Version = o.launcherVersion;
    m.Launcher.Channel = o.channel;
    m.Launcher.SHA256 = *sha;
    // Only the first mirror is used for the launcher's update URL.
    m.Launcher.UpdateURL = MirrorURL(mirrors.front(), rel);
  }

  // Channels from the news file replace the default; without any, one active channel named after
  // --channel is made.
  if (news.hasChannels) {
    m.Channels = news.channels;
  } else {
    manifest::Channel c;
    c.ID = o.channel;
    c.Name = o.channel;
    c.Status = "active";
    m.Channels.push_back(std::move(c));
  }
  for (auto& c : m.Channels) {
    // Case-insensitive match; build and patch version are filled only where the news file left
    // them empty, so values given there are kept.
    if (!common::EqualFold(c.ID, o.channel)) continue;
    if (c.ClientBuild.empty()) c.ClientBuild = o.build;
    if (c.PatchVersion.empty()) c.PatchVersion = o.version;
  }

  std::string text = EncodeManifest(m);
  // What the launcher will read must decode as the launcher decodes it.
  if (auto check = manifest::Decode(std::string_view(text)); !check) {
    return Error::Wrap("the written manifest does not decode: " + check.error().message(), check.error());
  }
  // Written with a single atomic call into the staging folder.
  if (Error e = common::WriteFileAtomic(staging.path + "/manifest.json", text, 0644)) return e;
  // The last cancellation check: after it the release is moved into place.
  if (Error e = ctx->Err()) return e;

  // Into place: an empty or missing release folder is replaced directly; a
  // previous release (--force) is moved aside first and removed afterwards.
  if (outExists && IsEmptyFolder(outAbs)) {
    // An empty release folder is removed, so the rename below targets a missing path.
    if (::rmdir(outAbs.c_str()) != 0) return Error::FromErrno(errno, "replace " + o.outDir);
    outExists = false;
  }
  std::string old;
  if (outExists) {
    // mkdtemp reserves a unique name; the folder is then removed so rename can move the old
    // release to that name.
    old = outAbs + ".old-XXXXXX";
    if (::mkdtemp(old.data()) == nullptr) return Error::FromErrno(errno, "move the old release aside");
    ::rmdir(old.c_str());
    if (::rename(outAbs.c_str(), old.c_str()) != 0) return Error::FromErrno(errno, "move " + o.outDir + " aside");
  }
  if (::rename(staging.path.c_str(), outAbs.c_str()) != 0) {
    Error e = Error::FromErrno(errno, "move the release into " + o.outDir);
    // If the new release cannot be moved in, the old one is moved back to its place.
    if (!old.empty()) ::rename(old.c_str(), outAbs.c_str());
    return e;
  }
  // Clearing the path releases the guard; the release now lives at outAbs.
  staging.path.clear();
  if (!old.empty()) {
    // The new release is already in place, so failing to remove the old one is only a note.
    if (Error e = RemoveTree(old)) result.notes.push_back("the old release stays in " + old + ": " + e.message());
  }

  // Reported with the release folder as given, relative or not.
  result.manifestPath = common::JoinPath(o.outDir, "manifest.json");
  result.files = static_cast<int>(files.size());
  // Counts client files only, not the archive or the launcher build.
  result.bytes = totalBytes;
  return result;
}

}  // namespace release
