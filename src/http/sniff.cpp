#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// White space bytes (0xWS) of the standard.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tag-terminating bytes (0xTT).
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// Binary data bytes: controls other than the white space bytes and ESC (0x1B).
bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

enum class Kind {
  Html,    // the tag, letters matched in either case, then a tag-terminating byte
  Masked,  // every byte of data, masked, equals the pattern
  Exact,   // data begins with the pattern
  Mp4,     // the standard's ftyp box test
  Text,    // no binary data bytes
};

struct Sig {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // Masked only; as long as the pattern
  bool skipWS;            // leading white space is skipped before matching
  std::string_view type;
};

constexpr Sig html(std::string_view tag) { return {Kind::Html, tag, {}, true, kHTML}; }
constexpr Sig masked(std::string_view pat, std::string_view mask, std::string_view type) {
  return {Kind::Masked, pat, mask, false, type};
}
constexpr Sig exact(std::string_view pat, std::string_view type) { return {Kind::Exact, pat, {}, false, type}; }

// In the order of the standard: the scriptable types, PostScript and the byte order marks,
// then images, audio and video, fonts and archives, and last the text-or-binary test.
constexpr std::array kSigs = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    Sig{Kind::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),

    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),

    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Sig{Kind::Mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // Embedded OpenType: 34 bytes of anything, then "LP".
    masked(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
           std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),

    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    // RAR as RAR Labs defines its signatures (1.5 to 4.0, and 5); the standard's table has a
    // space where the archives hold "!".
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00\x61\x73\x6D"sv, "application/wasm"),

    Sig{Kind::Text, {}, {}, true, kText},
};

bool matchHTML(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool matchMasked(std::string_view pat, std::string_view mask, std::string_view data) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

// An ISO base media file whose ftyp box names "mp4" as its major brand or as a compatible one.
bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Sig& sig, std::string_view data, std::string_view trimmed) {
  switch (sig.kind) {
    case Kind::Html: return matchHTML(sig.pattern, trimmed);
    case Kind::Masked: return matchMasked(sig.pattern, sig.mask, sig.skipWS ? trimmed : data);
    case Kind::Exact: return data.starts_with(sig.pattern);
    case Kind::Mp4: return matchMp4(data);
    case Kind::Text:
      for (char c : trimmed)
        if (isBinary(static_cast<unsigned char>(c))) return false;
      return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);
  for (const Sig& sig : kSigs)
    if (matches(sig, data, trimmed)) return sig.type;
  return kBinary;
}

}  // namespace http
