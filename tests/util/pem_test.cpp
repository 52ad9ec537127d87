// PEM certificates to DER: every block in order, and nothing at all for text
// that is not strict base64 or not whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/pem.h"

namespace scriptsock {
namespace {

using Der = std::vector<std::uint8_t>;

std::string block(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

std::vector<Der> decode(const std::string& text) { return certificatesFromPem(text.data(), text.size()); }

TEST(Pem, GoodTextGivesEachBlockInOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Der> expected;
  } cases[] = {
      {"no padding", block("AQID"), {{1, 2, 3}}},
      {"one pad", block("AQI="), {{1, 2}}},
      {"two pads", block("AQ=="), {{1}}},
      {"lines and CRLF",
       "-----BEGIN CERTIFICATE-----\r\nAQID\r\nBAUG\r\n-----END CERTIFICATE-----\r\n",
       {{1, 2, 3, 4, 5, 6}}},
      {"two blocks", block("AQID") + block("/+8="), {{1, 2, 3}, {0xFF, 0xEF}}},
      {"text around and between",
       "subject=CN test\n" + block("AQID") + "issuer\n" + block("BA==") + "end",
       {{1, 2, 3}, {4}}},
      {"another kind of block is left out",
       "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n" + block("BA=="),
       {{4}}},
      {"no final newline", "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----", {{1, 2, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.what;
}

TEST(Pem, BadTextGivesNothing) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no block", "AQID\n"},
      {"empty block", block("")},
      {"character outside the alphabet", block("AQ*D")},
      {"url-safe alphabet", block("AQ-_")},
      {"a group cut short", block("AQI")},
      {"a lone sextet", block("AQIDB")},
      {"padding in the middle", block("AQ==AQID")},
      {"three pads", block("A===")},
      {"pads alone", block("====")},
      {"bits left over after padding", block("AR==")},
      {"bits left over after one pad", block("AQJ=")},
      {"no END line", "-----BEGIN CERTIFICATE-----\nAQID\n"},
      {"END of another kind", "-----BEGIN CERTIFICATE-----\nAQID\n-----END PRIVATE KEY-----\n"},
      {"a good block and a bad one", block("AQID") + block("AQ*D")},
      {"a good block and one not whole", block("AQID") + "-----BEGIN CERTIFICATE-----\nAQID\n"},
  };
  for (const Case& c : cases) EXPECT_TRUE(decode(c.text).empty()) << c.what;
}

TEST(Pem, ReadsOnlyTheGivenLength) {
  std::string text = block("AQID") + block("BA==");
  std::size_t first = block("AQID").size();
  EXPECT_EQ(certificatesFromPem(text.data(), first), (std::vector<Der>{{1, 2, 3}}));
  EXPECT_TRUE(certificatesFromPem(text.data(), first - 2).empty()) << "an END line cut short";
  EXPECT_TRUE(certificatesFromPem(nullptr, 0).empty());
}

}  // namespace
}  // namespace scriptsock
