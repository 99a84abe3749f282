#include "files/uploads.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <map>

#include "auth/base64.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/random.h"
#include "core/access.h"
#include "core/reply.h"
#include "files/entry.h"
#include "files/manifest.h"
#include "files/place.h"
#include "files/upload.h"
#include "http/date.h"
#include "paths/atomic.h"
#include "paths/filebytes.h"
#include "paths/paths.h"
#include "paths/sys.h"
#include "paths/tree.h"

namespace server {

namespace json = base::json;

namespace {

constexpr std::string_view kPrefix = "/v1/uploads/";
constexpr std::string_view kTusVersion = "1.0.0";
constexpr std::string_view kPieceType = "application/offset+octet-stream";
// An upload's id: 16 random bytes as 32 lowercase hexadecimal digits.
constexpr std::size_t kIDBytes = 16;
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kRecordSuffix = ".json";
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxRecord = 64 * 1024;
// What a helper killed between the two files of a new upload left goes once it is this old, so
// a sweep never takes an upload that is being made.
constexpr std::chrono::minutes kOrphanAge{10};
constexpr mode_t kStagingMode = 0700;
// The status the checksum extension gives a piece whose checksum does not match.
constexpr int kChecksumMismatch = 460;

constexpr std::string_view kMsgVersion = "This helper speaks tus 1.0.0";
constexpr std::string_view kMsgSendLength = "Send Upload-Length with the upload's size in bytes";
constexpr std::string_view kMsgBadMetadata = "Upload-Metadata is not a list of keys and base64 values";
constexpr std::string_view kMsgNoUpload = "That upload is not here";
constexpr std::string_view kMsgTooMany = "Too many unfinished uploads; finish or cancel some first";
constexpr std::string_view kMsgNoSpace = "There is not enough free space for this upload";
constexpr std::string_view kMsgPieceType = "Send the piece as application/offset+octet-stream";
constexpr std::string_view kMsgSendOffset = "Send Upload-Offset with the piece's offset";
constexpr std::string_view kMsgWrongOffset = "The upload is at another offset; ask for it with HEAD";
constexpr std::string_view kMsgPieceLength = "Send the piece with its Content-Length";
constexpr std::string_view kMsgPastLength = "The piece goes past the upload's length";
constexpr std::string_view kMsgChecksumAlgo = "Upload-Checksum must be sha256 and a base64 digest";
constexpr std::string_view kMsgChecksum = "The piece does not match its checksum";
constexpr std::string_view kMsgBusy =
    "Another request is writing this upload at the moment; send the piece again once it has finished";
constexpr std::string_view kMsgNotFinished = "The upload has not finished";
constexpr std::string_view kMsgMethod = "Use HEAD, PATCH, DELETE or GET on an upload";

bool validID(std::string_view id) {
  return id.size() == 2 * kIDBytes &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A byte count as the protocol's headers carry it: decimal digits only.
std::optional<std::int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Upload-Metadata: comma-separated pairs of a key and an optional base64 value, keys unique.
std::optional<std::map<std::string, std::string, std::less<>>> parseMetadata(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view pair = base::TrimSpaceASCII(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (pair.empty()) continue;
    const auto space = pair.find(' ');
    std::string key(pair.substr(0, space));
    std::string value;
    if (space != std::string_view::npos) {
      auto bytes = auth::DecodeBase64(base::TrimSpaceASCII(pair.substr(space + 1)), auth::Base64::Std);
      if (!bytes) return std::nullopt;
      value.assign(bytes->begin(), bytes->end());
    }
    if (!out.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  return out;
}

std::string metaValue(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The staging folder of a shared folder, never reached through a link; with make, it is made
// (with the bin folder) when missing.
base::Result<paths::Dir> openStaging(const paths::Root& root, bool make) {
  auto bin = openBin(root, make);
  if (!bin) return bin;
  if (make) {
    if (auto made = bin->Mkdir(kStagingDir, kStagingMode); !made && !made.error().Is(base::ErrKind::Exists)) {
      return std::unexpected(made.error());
    }
  }
  return bin->SubNoFollow(kStagingDir);
}

void tusHeaders(http::Response& w) { w.Header().Set("Tus-Resumable", kTusVersion); }

// The protocol's own requests name its version; any other is refused with the one spoken.
bool versionSpoken(const http::Request& r, http::Response& w) {
  if (r.headers.Get("Tus-Resumable") == kTusVersion) return true;
  w.Header().Set("Tus-Version", kTusVersion);
  fail(w, 412, kMsgVersion);
  return false;
}

}  // namespace

// The record of an upload, in the staging folder as "<id>.json".
struct UploadsArea::Record {
  std::string id, owner, root, path, name, conflict, metadata;
  std::int64_t length = 0;
  // Once its placing has begun: the temporary name beside the destination that its bytes take
  // on the way, and the identity ("device:inode") of the file being placed, by which a later
  // attempt tells whether an earlier one got it in place.
  std::string temp, placing;
  std::optional<json::object> entry;  // the file as put in place, once finished

  std::string encode() const {
    json::object o;
    o["id"] = id;
    o["owner"] = owner;
    o["root"] = root;
    o["path"] = path;
    o["name"] = name;
    o["conflict"] = conflict;
    o["length"] = length;
    o["metadata"] = metadata;
    if (!placing.empty()) {
      o["temp"] = temp;
      o["placing"] = placing;
    }
    if (entry) o["entry"] = *entry;
    return json::serialize(o);
  }
  static base::Result<Record> decode(std::string_view text) {
    BASE_ASSIGN_OR_RETURN(auto v, base::ParseJSON(text));
    if (!v.is_object()) return base::Fail("an upload record is not an object");
    Record rec;
    base::ObjectReader rd(v.as_object(), "upload record");
    rd.Str("id", rec.id)
        .Str("owner", rec.owner)
        .Str("root", rec.root)
        .Str("path", rec.path)
        .Str("name", rec.name)
        .Str("conflict", rec.conflict)
        .Str("metadata", rec.metadata)
        .Int("length", rec.length);
    rd.Str("temp", rec.temp).Str("placing", rec.placing);
    if (const json::value* e = rd.Get("entry"); e && e->is_object()) rec.entry = e->as_object();
    BASE_TRY(rd.Done());
    return rec;
  }
  std::string part() const { return id + std::string(kPartSuffix); }
  // Its bytes are whole and its placing has begun, or may begin: only placing is left.
  bool placingBegun() const { return !placing.empty() && !entry; }
  std::string file() const { return id + std::string(kRecordSuffix); }
};

// An upload as a request finds it.
struct UploadsArea::Found {
  Resolved top;       // the shared folder it lies in
  paths::Dir staging;
  Record rec;
  // The bytes received and flushed, as HEAD and PATCH count them: until the upload is in place,
  // short of its last byte (see heldBack).
  std::int64_t offset = 0;
  base::Time touched{};  // its last change, from which it expires
  // Its bytes are whole on their way into place (beside the destination, or there): a placing
  // that was cut short is carried on without them.
  bool away = false;
};

namespace {

// An upload reaches its length only once it is in place: tus clients take an offset equal to
// the length for a finished upload, so one whose destination refused it (a name taken
// meanwhile, a permission) counts its bytes short of the last. The client then sends the last
// byte again, and that PATCH places the upload or answers the refusal, as often as it is tried;
// the bytes stay staged whole meanwhile, so the next start's sweep may place it too.
std::int64_t heldBack(std::int64_t received, std::int64_t length) {
  return length > 0 ? std::min(received, length - 1) : 0;
}

base::Status saveRecord(const paths::Dir& staging, const std::string& file, const std::string& text) {
  paths::AtomicOptions opt;
  opt.mode = kUploadMode;
  BASE_TRY(paths::WriteAtomic(staging, file, text, opt));
  return {};
}

base::Result<std::string> readRecord(const paths::Dir& staging, const std::string& file) {
  BASE_ASSIGN_OR_RETURN(auto info, staging.Lstat(file));
  if (!info.IsRegular() || info.size > static_cast<std::int64_t>(kMaxRecord)) {
    return base::Fail("not an upload record: " + file);
  }
  BASE_ASSIGN_OR_RETURN(auto f, staging.OpenRead(file));
  std::string text(static_cast<std::size_t>(f.info.size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = paths::sys::read(f.fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("read " + file);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

// The record staging/file, read and decoded.
base::Result<UploadsArea::Record> UploadsArea::loadRecord(const paths::Dir& staging, const std::string& file) {
  BASE_ASSIGN_OR_RETURN(auto text, readRecord(staging, file));
  return Record::decode(text);
}

namespace {

// Removes both files of an upload; the record last, so an upload is never left half gone with
// its record claiming bytes that are not there.
void removeUpload(const paths::Dir& staging, std::string_view id) {
  (void)staging.Remove(std::string(id) + std::string(kPartSuffix));
  (void)staging.Remove(std::string(id) + std::string(kRecordSuffix));
}

}  // namespace

std::optional<UploadsArea::Claim> UploadsArea::claim(const std::string& id) const {
  std::lock_guard lock(busyMu_);
  if (!busy_.insert(id).second) return std::nullopt;
  return std::optional<Claim>(std::in_place, this, id);
}

UploadsArea::Claim::~Claim() {
  std::lock_guard lock(area->busyMu_);
  area->busy_.erase(id);
}

void UploadsArea::Register(Routes& routes) {
  routes.Add("POST", "/v1/uploads", Check::Token, [this](auto& r, auto& w) { create(r, w); });
  routes.Add("", kPrefix, Check::Token, [this](auto& r, auto& w) { one(r, w); });
}

void UploadsArea::create(http::Request& r, http::Response& w) {
  tusHeaders(w);
  if (!versionSpoken(r, w)) return;
  auto length = parseCount(r.headers.Get("Upload-Length"));
  if (!length) return fail(w, 400, kMsgSendLength);
  auto meta = parseMetadata(r.headers.Get("Upload-Metadata"));
  if (!meta) return fail(w, 400, kMsgBadMetadata);
  // The destination, judged exactly as PUT /v1/file judges its query; tus clients name the
  // file "filename" by custom, which stands in for a missing "name".
  std::string wanted = meta->contains("name") ? metaValue(*meta, "name") : metaValue(*meta, "filename");
  auto rel = paths::cleanRel(metaValue(*meta, "path"));
  if (!rel) return failErr(w, rel.error());
  auto name = validName(wanted);
  if (!name) return failErr(w, name.error());
  auto at = resolve(CallerOf(r), metaValue(*meta, "root"), *rel);
  if (!at) return failErr(w, at.error());
  auto dir = existingFolder(at->open, at->rel);
  if (!dir) return failErr(w, dir.error());
  const std::string conflict = metaValue(*meta, "conflict");
  if (auto chosen = target(*dir, *name, conflictMode(conflict)); !chosen) return failErr(w, chosen.error());

  const files::Caller caller = CallerOf(r);
  const std::string& owner = caller.link.ID;
  if (openUploads(caller) >= kMaxOpenUploads) return fail(w, 429, kMsgTooMany);
  auto staging = openStaging(at->open, true);
  if (!staging) return failErr(w, staging.error());
  auto free = staging->FreeBytes();
  if (!free) return failErr(w, free.error());
  if (*free < *length) return fail(w, 507, kMsgNoSpace);

  Record rec{base::RandomHex(kIDBytes),
             owner,
             at->root.ID,
             at->rel,
             *name,
             conflict,
             std::string(r.headers.Get("Upload-Metadata")),
             *length,
             {},
             {},
             std::nullopt};
  // The bytes' file first, then the record that makes it an upload: a kill between the two
  // leaves a file without a record, which a sweep removes.
  auto part = staging->Create(rec.part(), kUploadMode, true);
  if (!part) return failErr(w, part.error());
  if (auto closed = part->Close(); !closed) {
    (void)staging->Remove(rec.part());
    return failErr(w, closed.error());
  }
  if (auto saved = saveRecord(*staging, rec.file(), rec.encode()); !saved) {
    (void)staging->Remove(rec.part());
    return failErr(w, saved.error());
  }
  w.Header().Set("Location", std::string(kPrefix) + rec.root + "/" + rec.id);
  w.Header().Set("Upload-Expires", http::FormatHTTPDate(now() + kUploadLifetime));

  // creation-with-upload: the request's body is the first piece.
  const bool withPiece = base::EqualFoldASCII(r.headers.Get("Content-Type"), kPieceType) && r.contentLength > 0;
  Found f{std::move(*at), std::move(*staging), std::move(rec), 0, now()};
  std::int64_t offset = 0;
  if (withPiece && !takePiece(r, w, f, offset)) return;
  if (offset == f.rec.length) return finish(CallerOf(r), w, f, 201);
  w.Header().Set("Upload-Offset", std::to_string(offset));
  w.WriteHeader(201);
}

void UploadsArea::one(http::Request& r, http::Response& w) {
  tusHeaders(w);
  const std::string_view method = r.method;
  if (method != "GET" && method != "HEAD" && method != "PATCH" && method != "DELETE") {
    w.Header().Set("Allow", "DELETE, GET, HEAD, PATCH");
    return fail(w, 405, kMsgMethod);
  }
  if (method != "GET" && !versionSpoken(r, w)) return;
  auto f = find(r, w);
  if (!f) return;
  if (method == "HEAD") return head(*f, w);
  if (method == "DELETE") return terminate(w, *f);
  if (method == "GET") {
    if (!f->rec.entry) return fail(w, 409, kMsgNotFinished);
    return writeJSON(w, 200, *f->rec.entry);
  }
  append(r, w, *f);
}

std::optional<UploadsArea::Found> UploadsArea::find(const http::Request& r, http::Response& w) const {
  const std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view rootID = rest.substr(0, slash);
  const std::string_view id = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  auto missing = [&w]() -> std::optional<Found> {
    fail(w, 404, kMsgNoUpload);
    return std::nullopt;
  };
  if (rootID.empty() || !validID(id)) return missing();
  // Another account's shared folder is no shared folder of the caller's: nothing is there.
  auto top = resolve(CallerOf(r), rootID, "");
  if (!top) return missing();
  auto staging = openStaging(top->open, false);
  if (!staging) return missing();
  const std::string file = std::string(id) + std::string(kRecordSuffix);
  auto rec = loadRecord(*staging, file);
  if (!rec || rec->id != id || rec->owner != linkOf(r).ID) return missing();
  Found f{std::move(*top), std::move(*staging), std::move(*rec), 0, {}};
  if (f.rec.entry) {
    f.offset = f.rec.length;
    auto info = f.staging.Lstat(file);
    if (!info) return missing();
    f.touched = info->modified;
  } else {
    auto part = f.staging.Lstat(f.rec.part());
    if (!part && part.error().Is(base::ErrKind::NotFound) && f.rec.placingBegun()) {
      // Its bytes are on their way into place, whole (beside the destination, or there).
      auto info = f.staging.Lstat(file);
      if (!info) return missing();
      f.offset = heldBack(f.rec.length, f.rec.length);
      f.touched = info->modified;
      f.away = true;
    } else if (!part && part.error().Is(base::ErrKind::NotFound)) {
      // Its bytes are gone (removed by hand): so is it.
      removeUpload(f.staging, id);
      return missing();
    } else if (!part) {
      failErr(w, part.error());
      return std::nullopt;
    } else {
      if (!part->IsRegular()) return missing();
      f.offset = heldBack(part->size, f.rec.length);
      f.touched = part->modified;
    }
  }
  if (expired(f.touched)) {
    removeUpload(f.staging, id);
    return missing();
  }
  return f;
}

void UploadsArea::head(const Found& f, http::Response& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Upload-Offset", std::to_string(f.offset));
  w.Header().Set("Upload-Length", std::to_string(f.rec.length));
  if (!f.rec.metadata.empty()) w.Header().Set("Upload-Metadata", f.rec.metadata);
  w.Header().Set("Upload-Expires", http::FormatHTTPDate(f.touched + kUploadLifetime));
  w.WriteHeader(200);
}

void UploadsArea::append(http::Request& r, http::Response& w, const Found& f) {
  if (!base::EqualFoldASCII(r.headers.Get("Content-Type"), kPieceType)) return fail(w, 415, kMsgPieceType);
  auto offset = parseCount(r.headers.Get("Upload-Offset"));
  if (!offset) return fail(w, 400, kMsgSendOffset);
  if (*offset != f.offset) return fail(w, 409, kMsgWrongOffset);
  if (f.rec.entry) {
    // Finished already: an empty piece at the end (a client that lost the last reply) is
    // answered as the last one was.
    if (r.contentLength > 0) return fail(w, 400, kMsgPastLength);
    w.Header().Set("Upload-Offset", std::to_string(f.offset));
    return writeJSON(w, 200, *f.rec.entry);
  }
  std::int64_t reached = *offset;
  if (r.contentLength != 0 && f.away) {
    // The last byte of an upload whose whole bytes are already on their way into place.
    if (r.contentLength != f.rec.length - reached) return fail(w, 400, kMsgPastLength);
    reached = f.rec.length;
  } else if (r.contentLength != 0 && !takePiece(r, w, f, reached)) {
    return;
  }
  if (reached == f.rec.length) return finish(CallerOf(r), w, f, 200);
  w.Header().Set("Upload-Offset", std::to_string(reached));
  w.Header().Set("Upload-Expires", http::FormatHTTPDate(now() + kUploadLifetime));
  w.WriteHeader(204);
}

bool UploadsArea::takePiece(http::Request& r, http::Response& w, const Found& f, std::int64_t& offset) {
  if (r.contentLength < 0) return fail(w, 400, kMsgPieceLength), false;
  if (r.contentLength > f.rec.length - offset) return fail(w, 400, kMsgPastLength), false;
  std::optional<paths::Sha256Digest> expected;
  if (std::string_view sum = r.headers.Get("Upload-Checksum"); !sum.empty()) {
    const auto space = sum.find(' ');
    auto bytes =
        space == std::string_view::npos ? std::nullopt : auth::DecodeBase64(sum.substr(space + 1), auth::Base64::Std);
    if (sum.substr(0, space) != "sha256" || !bytes || bytes->size() != paths::Sha256Digest{}.size()) {
      return fail(w, 400, kMsgChecksumAlgo), false;
    }
    expected.emplace();
    std::ranges::copy(*bytes, expected->begin());
  }

  auto held = claim(f.rec.id);
  if (!held) return fail(w, 423, kMsgBusy), false;

  const std::string part = f.rec.part();
  // Judged again now that no other piece can be on its way.
  auto before = f.staging.Lstat(part);
  if (!before) return failErr(w, before.error()), false;
  // A whole upload still to be placed takes its last byte again (see heldBack).
  const bool lastAgain = before->size == f.rec.length && offset == heldBack(before->size, f.rec.length);
  if (before->size != offset && !lastAgain) return fail(w, 409, kMsgWrongOffset), false;
  auto fd = f.staging.OpenAppend(part);
  if (!fd) return failErr(w, fd.error()), false;
  if (lastAgain) {
    if (auto cut = paths::CutTo(fd->Get(), offset); !cut) return failErr(w, cut.error()), false;
    if (::lseek(fd->Get(), offset, SEEK_SET) < 0) return failErr(w, base::FailErrno("cut the upload").error()), false;
  }
  auto received = receiveBody(*r.body, fd->Get());
  if (!received) {
    // What arrived before the cut stays, flushed, and the next HEAD gives it; a piece that
    // came with a checksum is kept whole or not at all.
    if (expected) (void)paths::CutTo(fd->Get(), offset);
    else (void)paths::sys::fsync(fd->Get());
    return failErr(w, badRequest(kMsgUploadUnfinished)), false;
  }
  auto after = f.staging.Lstat(part);
  if (!after) return failErr(w, after.error()), false;
  if (expected) {
    auto opened = f.staging.OpenRead(part);
    auto digest = opened ? paths::Sha256(opened->fd.Get(), offset, after->size)
                         : base::Result<paths::Sha256Digest>(std::unexpected(opened.error()));
    if (!digest || *digest != *expected) {
      (void)paths::CutTo(fd->Get(), offset);
      if (!digest) return failErr(w, digest.error()), false;
      return fail(w, kChecksumMismatch, kMsgChecksum), false;
    }
  }
  if (auto closed = fd->Close(); !closed) return failErr(w, badRequest(kMsgUploadUnfinished)), false;
  offset = after->size;
  return true;
}

void UploadsArea::finish(const files::Caller& caller, http::Response& w, const Found& f, int status) {
  // The record lies in the shared folder, where anyone who can write there may edit it: its
  // destination passes every check of a new upload's again, as the caller's.
  auto held = claim(f.rec.id);
  if (!held) return fail(w, 423, kMsgBusy);
  auto rel = paths::cleanRel(f.rec.path);
  auto at = rel ? resolve(caller, f.rec.root, *rel) : base::Result<Resolved>(std::unexpected(rel.error()));
  auto entry = at ? complete(*at, f.staging, f.rec.id) : base::Result<json::object>(std::unexpected(at.error()));
  if (entry) {
    w.Header().Set("Upload-Offset", std::to_string(f.rec.length));
    return writeJSON(w, status, *entry);
  }
  // Refused: the upload stays, whole and staged, counted short of its last byte, and the
  // answer says so with the offset to go on from.
  if (f.rec.length == 0) {
    // Nothing to keep, and a client cannot be told that an empty upload is unfinished.
    removeUpload(f.staging, f.rec.id);
    return failErr(w, entry.error());
  }
  w.Header().Set("Upload-Offset", std::to_string(heldBack(f.rec.length, f.rec.length)));
  // A creation that carried every byte made its upload all the same; the PATCH with the last
  // byte is the one that answers the refusal, so a client never sends the whole again.
  if (status == 201) return w.WriteHeader(201);
  failErr(w, entry.error());
}

namespace {

std::string identity(const paths::Info& info) { return std::to_string(info.device) + ":" + std::to_string(info.inode); }

// The file an earlier attempt put in place: an entry of dir (by the name asked for, else any
// but a temporary name) that is the very file being placed, whole.
std::optional<Stored> placedBefore(const paths::Dir& dir, std::string_view wanted, std::string_view placing,
                                   std::int64_t length) {
  auto same = [&](const paths::Info& i) { return i.IsRegular() && i.size == length && identity(i) == placing; };
  if (auto i = dir.Lstat(wanted); i && same(*i)) return Stored{std::string(wanted), *i};
  auto names = dir.Names();
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    if (paths::IsTempName(n)) continue;
    if (auto i = dir.Lstat(n); i && same(*i)) return Stored{n, *i};
  }
  return std::nullopt;
}

// Whether dir/temp holds the file being placed.
bool atTemp(const paths::Dir& dir, const std::string& temp, std::string_view placing) {
  auto t = temp.empty() ? base::Result<paths::Info>(base::Fail("none")) : dir.Lstat(temp);
  return t && t->IsRegular() && identity(*t) == placing;
}

// Copies the staged bytes to dir/temp on another volume and flushes them there.
base::Status copyAcross(const paths::Dir& staging, const std::string& part, const paths::Dir& dir,
                        const std::string& temp, std::stop_token stop) {
  auto copied = paths::CopyTree(staging, part, dir, temp, nullptr, paths::CopyOptions{.stop = stop});
  if (copied) {
    auto f = dir.OpenRead(temp);
    if (!f) copied = std::unexpected(f.error());
    else if (paths::sys::fsync(f->fd.Get()) != 0) copied = base::FailErrno("flush the upload");
  }
  if (!copied) (void)dir.Remove(temp);
  return copied;
}

}  // namespace

// Each step leaves the upload either still staged, whole and completable, or in place: the
// record names the temporary name and the file's identity before the bytes leave the staging
// folder, and a later attempt (a repeated last piece, the next start) carries on from where
// the bytes are.
base::Result<json::object> UploadsArea::complete(const Resolved& at, const paths::Dir& staging,
                                                 const std::string& id) const {
  // Read again now that the caller holds it (see claim), so no other request changes it.
  auto loaded = loadRecord(staging, id + std::string(kRecordSuffix));
  BASE_TRY(loaded);
  Record rec = std::move(*loaded);
  if (rec.entry) return *rec.entry;
  auto name = validName(rec.name);
  BASE_TRY(name);
  auto dir = existingFolder(at.open, at.rel);
  BASE_TRY(dir);
  const Conflict mode = conflictMode(rec.conflict);
  std::optional<Stored> stored;
  if (!rec.placing.empty()) stored = placedBefore(*dir, *name, rec.placing, rec.length);
  if (!stored) {
    const bool moved = atTemp(*dir, rec.temp, rec.placing);
    if (!moved) writingInto(*dir);
    // The destination is judged again as it is now; a refusal leaves the upload whole, to be
    // finished by its last byte sent again once the way is clear, or cancelled.
    auto chosen = target(*dir, *name, mode);
    BASE_TRY(chosen);
    bool copied = false;
    if (!moved) {
      auto part = staging.Lstat(rec.part());
      BASE_TRY(part);
      if (!part->IsRegular() || part->size != rec.length) return std::unexpected(badRequest(kMsgUploadUnfinished));
      rec.temp = paths::TempName(paths::kUploadPrefix);
      rec.placing = identity(*part);
      BASE_TRY(saveRecord(staging, rec.file(), rec.encode()));
      auto renamed = paths::Rename(staging, rec.part(), *dir, rec.temp, paths::RenameMode::NoReplace);
      if (!renamed && renamed.error().code != EXDEV) return std::unexpected(renamed.error());
      if (!renamed) {
        // Another volume: a flushed copy beside the destination, recorded as the file being
        // placed before it is; the staged bytes go only once it is in place.
        BASE_TRY(copyAcross(staging, rec.part(), *dir, rec.temp, stopToken()));
        auto t = dir->Lstat(rec.temp);
        if (t) rec.placing = identity(*t);
        auto saved = t ? saveRecord(staging, rec.file(), rec.encode()) : base::Status(std::unexpected(t.error()));
        if (!saved) {
          (void)dir->Remove(rec.temp);
          return std::unexpected(saved.error());
        }
        copied = true;
      }
    } else {
      copied = staging.Lstat(rec.part()).has_value();
    }
    auto placed = placeUpload(*dir, rec.temp, *chosen, *name, mode);
    if (!placed) {
      // A copy goes; moved bytes go back to be staged.
      if (copied) (void)dir->Remove(rec.temp);
      else (void)paths::Rename(*dir, rec.temp, staging, rec.part(), paths::RenameMode::NoReplace);
      return std::unexpected(placed.error());
    }
    stored = std::move(*placed);
  }
  rec.entry = ToJSON(entryFor(mime_, childID(at.rel, stored->name), stored->name, stored->info));
  // The file is in place whatever happens now: a record not written still names the placed
  // file, which the next attempt finds.
  (void)saveRecord(staging, rec.file(), rec.encode());
  (void)staging.Remove(rec.part());
  return *rec.entry;
}

void UploadsArea::terminate(http::Response& w, const Found& f) {
  removeUpload(f.staging, f.rec.id);
  w.WriteHeader(204);
}

int UploadsArea::openUploads(const files::Caller& caller) const {
  const std::string_view owner = caller.link.ID;
  int count = 0;
  const auto settings = cfg.Snapshot();
  for (const auto& root : settings->Roots) {
    if (root.LinkID != owner) continue;
    auto top = resolve(caller, root.ID, "");
    if (!top) continue;
    auto staging = openStaging(top->open, false);
    if (!staging) continue;
    auto names = staging->Names();
    if (!names) continue;
    for (const auto& n : *names) {
      if (!n.ends_with(kRecordSuffix) || !validID(std::string_view(n).substr(0, n.size() - kRecordSuffix.size())))
        continue;
      auto rec = loadRecord(*staging, n);
      if (!rec || rec->owner != owner || rec->entry) continue;
      auto part = staging->Lstat(rec->part());
      if (part && expired(part->modified)) {
        removeUpload(*staging, rec->id);
        continue;
      }
      if (part) ++count;
    }
  }
  return count;
}

void UploadsArea::eachStaging(const StagingFn& fn) const {
  const auto settings = cfg.Snapshot();
  for (const auto& root : settings->Roots) {
    auto open = paths::Root::Open(root.Path, &ownState_);
    if (!open) continue;
    auto staging = openStaging(*open, false);
    if (!staging) continue;
    auto names = staging->Names();
    if (names) fn(root, *open, *staging, *names);
  }
}

void UploadsArea::KeepPlacing() const {
  eachStaging([](const config::Root&, const paths::Root& open, const paths::Dir& staging, const auto& names) {
    for (const auto& n : names) {
      if (!n.ends_with(kRecordSuffix) || !validID(std::string_view(n).substr(0, n.size() - kRecordSuffix.size())))
        continue;
      auto rec = loadRecord(staging, n);
      if (!rec || !rec->placingBegun() || staging.Lstat(rec->part())) continue;
      auto rel = paths::cleanRel(rec->path);
      auto dir = rel ? existingFolder(open, *rel) : base::Result<paths::Dir>(std::unexpected(rel.error()));
      if (dir && atTemp(*dir, rec->temp, rec->placing)) {
        (void)paths::Rename(*dir, rec->temp, staging, rec->part(), paths::RenameMode::NoReplace);
      }
    }
  });
}

void UploadsArea::SweepExpired() const {
  eachStaging([this](const config::Root& root, const paths::Root&, const paths::Dir& staging, const auto& names) {
    for (const auto& n : names) {
      // Only names this helper makes here, in their exact forms, are ever touched.
      const std::string_view id = std::string_view(n).substr(0, std::min(n.size(), 2 * kIDBytes));
      if (!validID(id)) continue;
      const std::string_view rest = std::string_view(n).substr(id.size());
      auto info = staging.Lstat(n);
      if (!info) continue;
      const bool old = now() - info->modified >= kOrphanAge;
      if (rest == kRecordSuffix) {
        auto rec = loadRecord(staging, n);
        if (!rec) continue;
        auto part = staging.Lstat(rec->part());
        const bool whole = rec->placingBegun() || (!rec->entry && part && part->size == rec->length);
        if (whole && root.LinkID == rec->owner) {
          // All its bytes arrived, and a kill may have cut its placing short: it is put in place
          // now. If its destination refuses, it waits staged for the next attempt, and bytes
          // already on their way are never removed with it.
          auto rel = paths::cleanRel(rec->path);
          auto again = paths::Root::Open(root.Path, &ownState_);
          auto held = claim(rec->id);
          if (rel && again && held && complete(Resolved{root, *rel, std::move(*again)}, staging, rec->id)) continue;
          if (!held || !staging.Lstat(rec->part())) continue;
          part = staging.Lstat(rec->part());
        }
        // A finished upload whose staged bytes a failure kept from going: they go now.
        if (rec->entry && part && staging.Remove(rec->part())) part = std::unexpected(base::Error::Make("removed"));
        const base::Time touched = rec->entry || !part ? info->modified : part->modified;
        const bool partGone = !part && part.error().Is(base::ErrKind::NotFound);
        if ((part || rec->entry) && expired(touched)) removeUpload(staging, id);
        else if (!rec->entry && partGone && old) removeUpload(staging, id);
      } else if (rest == kPartSuffix) {
        if (old && !staging.Lstat(std::string(id) + std::string(kRecordSuffix))) (void)staging.Remove(n);
      } else if (rest.starts_with(std::string(kRecordSuffix) + std::string(paths::kTempInfix)) && old) {
        (void)staging.Remove(n);  // a record's write that a kill cut short
      }
    }
  });
}

}  // namespace server
