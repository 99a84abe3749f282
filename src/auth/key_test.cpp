#include "auth/key.h"

#include <gtest/gtest.h>

#include <string>

namespace auth {
namespace {

// RFC 8032, test 1: its public key contains bytes that standard base64 writes as "/", so the
// two alphabets give different texts for it.
const PublicKey kRfcKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                           0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                           0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

TEST(ParsePublicKey, SameKeyInEveryEncoding) {
  const char* texts[] = {
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",  // standard, padded
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",   // standard, unpadded
      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",  // URL-safe, padded
      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",   // URL-safe, unpadded
      // white space at both ends, line ends inside (also between the data and its padding)
      " \t11qYAYKxCrfVS/7TyWQH\r\nOg7hcvPapiMlrwIaaPcHURo=\n",
      "11qYAYKxCrfVS/7TyWQHOg7hcvPa\npiMlrwIaaPcHURo",
      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\r\n=",
      "\r\n11qYAYKxCrfVS_7T\nyWQHOg7hcvPapiMlrw\rIaaPcHURo  ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto key = ParsePublicKey(text);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    EXPECT_EQ(*key, kRfcKey);
  }
}

TEST(ParsePublicKey, RefusesWhatIsNotThirtyTwoBytesOfBase64) {
  const std::string texts[] = {
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==",  // 31 bytes
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ",
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",  // 33 bytes
      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURoA",
      "",
      "   ",
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo==",  // too much padding
      "11qYAYKxCrfVS/7TyWQHOg7hcv-apiMlrwIaaPcHURo=",   // both alphabets at once
      "11qYAYKxCrfVS/7TyWQH Og7hcvPapiMlrwIaaPcHURo=",  // a space is not a line end
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=",   // bits left over after the last byte
      std::string("11qYAYKxCrfVS/7TyWQH\0Og7hcvPapiMlrwIaaPcHURo=", 45),  // NUL inside
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto key = ParsePublicKey(text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text, "not an Ed25519 public key");
  }
}

}  // namespace
}  // namespace auth
