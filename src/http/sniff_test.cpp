#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string name;
  std::string data;
  std::string want;
};

TEST(Sniff, Table) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  std::string mp4 = "\x00\x00\x00\x1C"s + "ftypisom\x00\x00\x02\x00"s + "isomiso2mp41"s;
  std::string mp4MajorOnly = "\x00\x00\x00\x10"s + "ftypmp42\x00\x00\x00\x00"s;
  std::string notMp4 = "\x00\x00\x00\x1C"s + "ftypisom\x00\x00\x02\x00"s + "isomiso2avc1"s;
  std::string mp4BoxTooLong = "\x00\x00\x01\x04"s + "ftypmp42\x00\x00\x00\x00"s;
  std::string eot = std::string(34, '\x07') + "LP";
  const SniffCase cases[] = {
      {"empty", "", text},
      {"plain text", "Hello, world.\n", text},
      {"utf-8 text",
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\n\t\x1B[0m",
       text},
      {"binary byte", "abc\x01"s, bin},
      {"NUL byte", "abc\x00"s, bin},
      {"vertical tab is binary",
       "a\x0B"
       "b",
       bin},
      {"doctype", "<!DOCTYPE HTML><html></html>", html},
      {"doctype lower case after white space", " \n\t<!doctype html>", html},
      {"html mixed case", "<HtMl><body>", html},
      {"tag then space", "<p class=x>hi</p>", html},
      {"one-letter tag", "<a>", html},
      {"comment", "<!-- hi -->", html},
      {"tag not terminated", "<ab>", text},
      {"tag at the very end", "<html", text},
      {"xml", "\n<?xml version=\"1.0\"?><r/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf only at the start", " %PDF-1.7", text},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", text},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3E\x00"s, "image/bmp"},
      {"gif87", "GIF87a...", "image/gif"},
      {"gif89", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x01\x02\x03"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 with ID3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x01\x02\x03\x04"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
      {"mp4 compatible brand", mp4, "video/mp4"},
      {"mp4 major brand", mp4MajorOnly, "video/mp4"},
      {"iso media without mp4 brand", notMp4, bin},
      {"ftyp box longer than the data", mp4BoxTooLong, bin},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"embedded opentype", eot, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"ttc", "ttcf\x00\x02"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const SniffCase& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  std::string data(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(data + "\x00\x01"s), "text/plain; charset=utf-8");
  data[kSniffLen - 1] = '\x00';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
  // White space that fills the window leaves nothing to judge but text.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http
