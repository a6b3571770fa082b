// The simulated phone's request parsing: what the tests of every endpoint
// read back as the request the viewer sent.
#include <gtest/gtest.h>

#include <string>

#include "sim_phone_internal.h"

namespace velquora::sim {
namespace {

TEST(SimRequestHead, TakesTheLineTheQueryAndTheHeadersApart) {
  // The head has no trailing CRLF. Its last line has no colon and is skipped, not treated as a
  // failure.
  const auto req = parse_request_head(
      "GET /type?text=a+b%2Bc%2F%C3%A9&control_token=x/y&flag HTTP/1.1\r\n"
      "Host: 127.1.2.3:8081\r\n"
      "Accept:   */*\r\n"
      "X-Empty:\r\n"
      "no colon here");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  // target keeps the query undecoded, and path stops at the '?'.
  EXPECT_EQ(req->target, "/type?text=a+b%2Bc%2F%C3%A9&control_token=x/y&flag");
  EXPECT_EQ(req->path, "/type");
  EXPECT_EQ(req->version, "HTTP/1.1");
  EXPECT_EQ(req->raw_query, "text=a+b%2Bc%2F%C3%A9&control_token=x/y&flag");
  // In query values '+' becomes a space and %XX sequences decode to bytes, so %C3%A9 gives the
  // UTF-8 bytes of é. A '/' stays as it is, and a name without '=' gets an empty value.
  EXPECT_EQ(req->query, (NameValues{{"text", "a b+c/\u00E9"}, {"control_token", "x/y"}, {"flag", ""}}));
  EXPECT_EQ(req->query_value("text"), "a b+c/\u00E9");
  EXPECT_FALSE(req->query_value("TEXT")) << "query names are exact";
  // Spaces after the colon are dropped, an empty value is kept, and headers keep their order.
  EXPECT_EQ(req->headers, (NameValues{{"Host", "127.1.2.3:8081"}, {"Accept", "*/*"}, {"X-Empty", ""}}));
  // Header names match regardless of ASCII case, but non-ASCII bytes must match exactly.
  EXPECT_EQ(req->header("accept"), "*/*");
  EXPECT_EQ(req->header("ACCEPT"), "*/*");
  EXPECT_FALSE(req->header("Acc\xC3\xA9pt"));
}

TEST(SimRequestHead, NoQueryAndBadLines) {
  const auto plain = parse_request_head("GET /stream HTTP/1.1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "/stream");
  EXPECT_TRUE(plain->raw_query.empty());
  EXPECT_TRUE(plain->query.empty());
  // A request line needs a method, a target and a version. Anything shorter, or binary bytes, is
  // refused.
  for (const char* bad : {"", "GET", "GET /stream", "\x16\x03\x01"}) EXPECT_FALSE(parse_request_head(bad)) << bad;
}

// Only ASCII digits are accepted, and leading zeros are allowed. The largest 64-bit value parses,
// and one more overflows to nullopt.
TEST(SimContentLength, DigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::size_t> value;
  } cases[] = {
      {"0", 0},
      {"17", 17},
      {"007", 7},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace velquora::sim
