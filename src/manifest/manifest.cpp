/*
 * Decodes the published manifest JSON into Manifest records and fetches it over HTTP. Each record
 * type has a table of field descriptors (key, kind, accessor into the record). A RapidJSON SAX
 * reader feeds events to Decoder, which walks those tables with a stack of open objects and arrays
 * and writes values straight into the fields, rejecting unknown keys and wrong types with a path
 * in the message. Input comes from a string, from a std::istream through ChunkedStream, or from an
 * HTTP body collected by ManifestSink, and every route ends in Check, which needs a positive
 * schema and a non-blank project. ActiveChannel and NewsText then pick a channel and render its
 * news.
 */
#include "manifest/manifest.h"

#include <fmt/format.h>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <limits>

#include "common/text.h"

namespace manifest {
namespace {

using common::Error;

// ---- The document's shape, as a table per record -------------------------------

enum class Kind { kInt, kString, kStringList, kRecord, kRecordList };

struct RecordDesc;

// Describes one JSON key of a record: `member` turns a pointer to the record into a pointer to the
// field, whose type follows from `kind`; nested records also carry their table in `element`, and
// record lists carry `append` to grow the vector and return the new element.
struct FieldDesc {
  std::string_view key;
  Kind kind;
  void* (*member)(void* record);            // the field inside its record
  const RecordDesc* element = nullptr;      // kRecord, kRecordList: the nested record
  void* (*append)(void* list) = nullptr;    // kRecordList: adds an empty element
};

struct RecordDesc {
  std::vector<FieldDesc> fields;

  // A key spelled "SHA256" fails the first pass and matches the field "sha256" in the second; a
  // linear search suffices for tables of at most eight fields.
  const FieldDesc* find(std::string_view key) const {
    for (const auto& f : fields) {
      if (f.key == key) return &f;  // the exact spelling wins
    }
    for (const auto& f : fields) {
      if (common::EqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }
};

// Extracts the record class from a pointer-to-member type, so Member<&Archive::Size> knows to cast
// its void* to Archive*.
template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
};

template <auto M>
void* Member(void* record) {
  using C = typename MemberOf<decltype(M)>::Record;
  return &(static_cast<C*>(record)->*M);
}

// The element's frame is popped at its closing brace before the next element is appended, so a
// reallocating vector does not move a record the decoder is still writing into.
template <class E>
void* Append(void* list) {
  return &static_cast<std::vector<E>*>(list)->emplace_back();
}

template <auto M>
FieldDesc Int(std::string_view key) { return {key, Kind::kInt, &Member<M>}; }
template <auto M>
FieldDesc Str(std::string_view key) { return {key, Kind::kString, &Member<M>}; }
template <auto M>
FieldDesc StrList(std::string_view key) { return {key, Kind::kStringList, &Member<M>}; }
template <auto M>
FieldDesc Rec(std::string_view key, const RecordDesc& desc) { return {key, Kind::kRecord, &Member<M>, &desc}; }
template <auto M, class E>
FieldDesc RecList(std::string_view key, const RecordDesc& desc) {
  return {key, Kind::kRecordList, &Member<M>, &desc, &Append<E>};
}

// These tables mirror the structs in manifest.h: a key absent from a table is rejected as unknown,
// and a struct field absent from its table can never be filled.
const RecordDesc kLauncher{{
    Str<&Launcher::Version>("version"),
    Str<&Launcher::Channel>("channel"),
    Str<&Launcher::UpdateURL>("updateUrl"),
    Str<&Launcher::SHA256>("sha256"),
    StrList<&Launcher::Notes>("notes"),
}};
const RecordDesc kAuth{{
    Str<&Auth::SessionURL>("sessionUrl"),
    Str<&Auth::AccountURL>("accountUrl"),
}};
const RecordDesc kLinks{{
    Str<&Links::Site>("site"),
    Str<&Links::Forum>("forum"),
    Str<&Links::Account>("account"),
    Str<&Links::Map>("map"),
}};
const RecordDesc kArchive{{
    Str<&Archive::Name>("name"),
    Str<&Archive::Version>("version"),
    Int<&Archive::Size>("size"),
    Str<&Archive::SHA256>("sha256"),
    StrList<&Archive::URLs>("urls"),
}};
const RecordDesc kClientFile{{
    Str<&ClientFile::Path>("path"),
    Int<&ClientFile::Size>("size"),
    Str<&ClientFile::SHA256>("sha256"),
    StrList<&ClientFile::URLs>("urls"),
}};
const RecordDesc kClient{{
    Str<&Client::Channel>("channel"),
    Str<&Client::Version>("version"),
    Str<&Client::Build>("build"),
    Str<&Client::InstallSubdir>("installSubdir"),
    Str<&Client::Executable>("executable"),
    RecList<&Client::FullClient, Archive>("fullClient", kArchive),
    RecList<&Client::Files, ClientFile>("files", kClientFile),
}};
const RecordDesc kNewsEntry{{
    Str<&NewsEntry::Date>("date"),
    Str<&NewsEntry::Title>("title"),
    Str<&NewsEntry::Body>("body"),
}};
const RecordDesc kChannel{{
    Str<&Channel::ID>("id"),
    Str<&Channel::Name>("name"),
    Str<&Channel::Status>("status"),
    Str<&Channel::ClientBuild>("clientBuild"),
    Str<&Channel::PatchVersion>("patchVersion"),
    Str<&Channel::ChecksumIndexURL>("checksumIndexUrl"),
    RecList<&Channel::News, NewsEntry>("news", kNewsEntry),
}};
const RecordDesc kManifest{{
    Int<&Manifest::Schema>("schema"),
    Str<&Manifest::Project>("project"),
    Str<&Manifest::GeneratedAt>("generatedAt"),
    Rec<&Manifest::Launcher>("launcher", kLauncher),
    Rec<&Manifest::Auth>("auth", kAuth),
    Rec<&Manifest::Links>("links", kLinks),
    Rec<&Manifest::Client>("client", kClient),
    RecList<&Manifest::Channels, Channel>("channels", kChannel),
}};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kInt: return "integer";
    case Kind::kString: return "string";
    case Kind::kStringList: return "list of strings";
    case Kind::kRecord: return "object";
    case Kind::kRecordList: return "list of objects";
  }
  return "value";
}

// ---- Streaming decoder: fills the records straight from the parser's events ----

class Decoder {
 public:
  // The root starts as the pending slot, so the document's first StartObject pushes it as the
  // bottom frame; any other top-level value fails as "manifest: manifest: expected object, got
  // ...".
  explicit Decoder(Manifest* root) {
    slot_ = {Kind::kRecord, root, &kManifest, nullptr, "manifest"};
    hasSlot_ = true;
  }

  const Error& error() const { return error_; }

  // RapidJSON SAX interface; numbers arrive as their literal text.
  bool Null() {
    // Inside an array null still adds an element (an empty string in a string list, a default
    // record in a record list) and advances the index.
    if (Frame* f = list()) {
      if (f->kind == Kind::kStringList) {
        static_cast<std::vector<std::string>*>(f->target)->emplace_back();
      } else {
        f->append(f->target);  // an empty record
      }
      f->count++;
      return true;
    }
    hasSlot_ = false;  // null leaves the field as it is
    return true;
  }
  bool Bool(bool /*value*/) { return typeError("boolean"); }
  bool Int(int /*v*/) { return typeError("number"); }
  bool Uint(unsigned /*v*/) { return typeError("number"); }
  bool Int64(int64_t /*v*/) { return typeError("number"); }
  bool Uint64(uint64_t /*v*/) { return typeError("number"); }
  bool Double(double /*v*/) { return typeError("number"); }
  // With kParseNumbersAsStringsFlag every number arrives here, so the typed handlers above only
  // guard. For example "42" stores 42, "1.5" and "1e3" fail as non-integers, and
  // "9223372036854775808" overflows int64 and fails the range check.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    std::string_view literal(text, length);
    // Integers only: no fraction, no exponent, within int64.
    if (literal.find_first_of(".eE") != std::string_view::npos) {
      return typeError(fmt::format("number {}", literal));
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      return typeError(fmt::format("number {} (out of the integer range)", literal));
    }
    return integer(v);
  }
  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (Frame* f = list()) {
      if (f->kind != Kind::kStringList) return typeError("string");
      static_cast<std::vector<std::string>*>(f->target)->emplace_back(text, length);
      f->count++;
      return true;
    }
    if (!hasSlot_ || slot_.kind != Kind::kString) return typeError("string");
    static_cast<std::string*>(slot_.target)->assign(text, length);
    hasSlot_ = false;
    return true;
  }
  bool StartObject() {
    if (Frame* f = list()) {
      if (f->kind != Kind::kRecordList) return typeError("object");
      // The path, such as "client.files[3]", is formed before `count` advances, so it names this
      // element.
      std::string path = fmt::format("{}[{}]", f->path, f->count++);
      stack_.push_back({Kind::kRecord, f->append(f->target), f->element, nullptr, std::move(path)});
      return true;
    }
    if (!hasSlot_ || slot_.kind != Kind::kRecord) return typeError("object");
    // The slot frame already holds the field's record and table, so it becomes the open object
    // unchanged.
    stack_.push_back(std::move(slot_));
    hasSlot_ = false;
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    std::string_view k(text, length);
    Frame& f = stack_.back();
    const FieldDesc* field = f.element->find(k);
    if (field == nullptr) {
      return fail(fmt::format("manifest: unknown key \"{}\" in {}", k, f.path));
    }
    // Top-level fields get a bare path ("client") rather than "manifest.client"; deeper ones
    // extend the parent, as in "client.files[3].path". The path uses the table's spelling of the
    // key, not the document's.
    std::string path = stack_.size() == 1 ? std::string(field->key) : fmt::format("{}.{}", f.path, field->key);
    slot_ = {field->kind, field->member(f.target), field->element, field->append, std::move(path)};
    hasSlot_ = true;
    return true;
  }
  bool EndObject(rapidjson::SizeType /*members*/) {
    // Every object the reader opens here was pushed, since a refused one stops parsing, so the top
    // frame is always the one to close.
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    // Arrays of arrays are refused: a list frame on top means this array would be one of its
    // elements.
    if (list() != nullptr) return typeError("array");
    if (!hasSlot_ || (slot_.kind != Kind::kStringList && slot_.kind != Kind::kRecordList)) {
      return typeError("array");
    }
    stack_.push_back(std::move(slot_));
    hasSlot_ = false;
    return true;
  }
  bool EndArray(rapidjson::SizeType /*elements*/) {
    stack_.pop_back();
    return true;
  }

 private:
  struct Frame {
    Kind kind;            // kRecord (an open object) or a list kind (an open array)
    void* target;         // the record or the vector
    const RecordDesc* element;
    void* (*append)(void*);
    std::string path;     // for messages: client.files[3]
    size_t count = 0;     // lists: elements seen
  };

  // The open list that receives the next value, or null when the next value
  // fills `slot_`.
  Frame* list() {
    if (stack_.empty()) return nullptr;
    Frame& f = stack_.back();
    return f.kind == Kind::kRecord ? nullptr : &f;
  }

  bool integer(int64_t v) {
    if (list() != nullptr || !hasSlot_ || slot_.kind != Kind::kInt) return typeError("number");
    *static_cast<int64_t*>(slot_.target) = v;
    hasSlot_ = false;
    return true;
  }

  // Inside a list the expected kind follows from the list, e.g. "manifest: client.files[3]:
  // expected object, got string". Outside one, with no pending slot, the message falls back to
  // "value" at "manifest".
  bool typeError(const std::string& got) {
    if (Frame* f = list()) {
      const char* want = f->kind == Kind::kStringList ? "string" : "object";
      return fail(fmt::format("manifest: {}[{}]: expected {}, got {}", f->path, f->count, want, got));
    }
    std::string_view want = hasSlot_ ? KindName(slot_.kind) : "value";
    std::string_view where = hasSlot_ ? std::string_view(slot_.path) : std::string_view("manifest");
    return fail(fmt::format("manifest: {}: expected {}, got {}", where, want, got));
  }

  bool fail(std::string message) {
    error_ = Error::New(std::move(message));
    return false;
  }

  Frame slot_{};        // what the next value fills, when `hasSlot_`
  bool hasSlot_ = false;
  std::vector<Frame> stack_;
  Error error_;
};

// Runs only after a successful parse; a document without "schema", or with schema null or 0, fails
// here because the field keeps its default 0.
common::Result<ManifestPtr> Check(std::shared_ptr<Manifest> m) {
  if (m->Schema <= 0) return Error::New("manifest schema is missing");
  if (common::IsBlank(m->Project)) return Error::New("manifest project is missing");
  return ManifestPtr(std::move(m));
}

// A RapidJSON input stream over a std::istream, read in 64 KiB pieces.
class ChunkedStream {
 public:
  using Ch = char;
  explicit ChunkedStream(std::istream& in) : in_(in) { fill(); }

  // '\0' marks the end for RapidJSON once the last chunk has been consumed.
  Ch Peek() const { return pos_ < len_ ? buf_[pos_] : '\0'; }
  Ch Take() {
    if (pos_ >= len_) return '\0';
    Ch c = buf_[pos_++];
    // Refilling as soon as the buffer drains keeps Peek valid after every Take; a read of zero
    // bytes leaves `len_` at 0, which then reads as the end.
    if (pos_ == len_) fill();
    return c;
  }
  // Offset from the start of the stream (the bytes of all earlier chunks plus the position in this
  // one), reported in parse-error messages.
  size_t Tell() const { return consumed_ + pos_; }

  // Writing is never used by the reader.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch /*c*/) {}
  void Flush() {}
  size_t PutEnd(Ch* /*begin*/) { return 0; }

 private:
  void fill() {
    consumed_ += len_;
    pos_ = 0;
    in_.read(buf_, sizeof buf_);
    len_ = static_cast<size_t>(in_.gcount());
  }

  std::istream& in_;
  char buf_[64 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t consumed_ = 0;
};

// Reads the first JSON value of `stream` into a fresh manifest; what follows it
// is not examined. Nesting is bounded by the decoder, which refuses any
// structure the manifest does not have, and the reader runs iteratively.
template <class Stream>
common::Result<ManifestPtr> DecodeStream(Stream& stream) {
  // Stop-when-done reads only the first value; encoding validation rejects malformed UTF-8;
  // numbers-as-strings routes every number to RawNumber; iterative parsing avoids recursion on
  // deep input.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  auto m = std::make_shared<Manifest>();
  Decoder decoder(m.get());
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, decoder);
  if (!ok) {
    // A handler that returns false makes the reader report termination, so when the decoder
    // recorded its own, more specific message, that message is returned instead.
    if (!decoder.error().ok()) return decoder.error();
    return Error::New(fmt::format("manifest: invalid JSON at offset {}: {}", ok.Offset(),
                                  rapidjson::GetParseError_En(ok.Code())));
  }
  return Check(std::move(m));
}

class ManifestSink : public common::HttpResponseSink {
 public:
  Error OnResponse(int status, int64_t /*contentLength*/) override {
    // Only 200 to 299 passes; any other status becomes an error carrying the code, such as
    // "manifest HTTP 404".
    if (status < 200 || status > 299) return Error::New(fmt::format("manifest HTTP {}", status));
    return {};
  }
  Error OnBody(std::string_view chunk) override {
    // The whole body is kept in memory and decoded only after the request completes.
    body.append(chunk);
    return {};
  }
  std::string body;
};

}  // namespace

common::Result<ManifestPtr> Decode(std::istream& input) {
  ChunkedStream stream(input);
  return DecodeStream(stream);
}

common::Result<ManifestPtr> Decode(std::string_view input) {
  rapidjson::MemoryStream stream(input.data(), input.size());
  return DecodeStream(stream);
}

common::Result<ManifestPtr> LoadURL(const common::ContextPtr& ctx, const std::string& url,
                                    const common::HttpClient* client) {
  common::HttpClient fallback(common::HttpClientOptions{std::chrono::seconds(20), {}});
  const common::HttpClient& http = client != nullptr ? *client : fallback;
  common::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Accept", "application/json");
  ManifestSink sink;
  if (Error err = http.Do(ctx, request, sink)) return err;
  return Decode(std::string_view(sink.body));
}

// Preference order is an ID match, then an "active" status, then position: with no matching ID and
// no active channel, the first channel is returned.
const Channel* Manifest::ActiveChannel(std::string_view preferred) const {
  for (const auto& ch : Channels) {
    if (common::EqualFold(ch.ID, preferred)) return &ch;
  }
  for (const auto& ch : Channels) {
    if (common::EqualFold(ch.Status, "active")) return &ch;
  }
  return Channels.empty() ? nullptr : &Channels.front();
}

std::string Manifest::NewsText(std::string_view preferredChannel) const {
  const Channel* ch = ActiveChannel(preferredChannel);
  // This also covers a chosen channel that has no news; no other channel is tried then.
  if (ch == nullptr || ch->News.empty()) return "Новостей в manifest пока нет.";
  std::string text;
  for (const auto& item : ch->News) {
    // Example: {Date "D", Title "T", Body "B"} adds "D - T\r\nB\r\n\r\n", and with Date and Body
    // empty only "T\r\n\r\n" is added; the final trim removes the last entry's trailing separator.
    if (!item.Date.empty()) {
      text += item.Date;
      text += " - ";
    }
    text += item.Title;
    if (!item.Body.empty()) {
      text += "\r\n";
      text += item.Body;
    }
    text += "\r\n\r\n";
  }
  return std::string(common::TrimSpace(text));
}

}  // namespace manifest
