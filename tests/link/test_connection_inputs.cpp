// Connection inputs and URLs: the PIN filter, the strict IPv4
// test, the percent-encodings, trimming, the URL forms and the Control Token
// step. Pure functions; no toolkit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/connection_inputs.h"

namespace velquora::link {
namespace {

using namespace std::string_literals;

// One row of a table test: the input text, whether the function under test should accept it, and a
// label for the failure message so the failing row can be found.
struct TextCase {
  std::string text;
  bool expected;
  const char* what;
};

// ---------------------------------------------------------------- digits

TEST(IsDigitChar, DecimalAndDigitTypesOnly) {
  // Digits are checked as code points, not bytes: decimal digits of several scripts pass, as do
  // characters whose numeric type is Digit, such as superscripts and circled digits.
  EXPECT_TRUE(is_digit_char(U'0'));
  EXPECT_TRUE(is_digit_char(U'9'));
  EXPECT_TRUE(is_digit_char(0xFF11));   // FULLWIDTH DIGIT ONE
  EXPECT_TRUE(is_digit_char(0x0661));   // ARABIC-INDIC DIGIT ONE
  EXPECT_TRUE(is_digit_char(0x06F5));   // EXTENDED ARABIC-INDIC DIGIT FIVE
  EXPECT_TRUE(is_digit_char(0x0967));   // DEVANAGARI DIGIT ONE
  EXPECT_TRUE(is_digit_char(0x00B2));   // SUPERSCRIPT TWO (type Digit)
  EXPECT_TRUE(is_digit_char(0x2460));   // CIRCLED DIGIT ONE (type Digit)
  // A value above 0xFFFF shows the check is not limited to the Basic Multilingual Plane.
  EXPECT_TRUE(is_digit_char(0x1D7CE));  // MATHEMATICAL BOLD DIGIT ZERO (beyond the BMP)

  // Characters that are only of numeric type Numeric (fractions, Roman numerals, CJK numerals)
  // fail like letters and punctuation.
  EXPECT_FALSE(is_digit_char(U'a'));
  EXPECT_FALSE(is_digit_char(U' '));
  EXPECT_FALSE(is_digit_char(U'.'));
  EXPECT_FALSE(is_digit_char(U'+'));
  EXPECT_FALSE(is_digit_char(U'-'));
  EXPECT_FALSE(is_digit_char(0x00BD));  // VULGAR FRACTION ONE HALF (type Numeric)
  EXPECT_FALSE(is_digit_char(0x216B));  // ROMAN NUMERAL TWELVE (type Numeric)
  EXPECT_FALSE(is_digit_char(0x4E00));  // CJK "one" (type Numeric)
  // Zero, a negative value and 0x110000 (one past the last Unicode code point U+10FFFF) must all
  // be rejected.
  EXPECT_FALSE(is_digit_char(0));
  EXPECT_FALSE(is_digit_char(-1));
  EXPECT_FALSE(is_digit_char(0x110000));
}

// ---------------------------------------------------------------- PIN filter

TEST(ValidatePinInput, Table) {
  // The filter accepts zero to six digit characters, counted as decoded code points rather than
  // bytes, so a cleared or half-typed field passes. Anything not well-formed UTF-8, or holding any
  // non-digit, fails. Six full-width digits are 18 bytes but six characters, so they pass; seven
  // fail.
  const std::vector<TextCase> cases = {
      {"", true, "empty (the field can be cleared)"},
      {"1", true, "one digit"},
      {"123456", true, "six ASCII digits"},
      {"000000", true, "six zeros"},
      {"12345", true, "five digits"},
      {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", true, "six full-width digits"},
      {"\u0661\u0662\u0663", true, "Arabic-Indic digits"},
      {"\u00B9\u00B2\u00B3", true, "superscript digits"},
      {"1\uFF122\u06613", true, "mixed scripts"},
      {"\U0001D7CE\U0001D7CF", true, "four-byte digits count as one character each"},
      {"1234567", false, "seven digits"},
      {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17", false, "seven full-width digits"},
      {"12a4", false, "letter"},
      {"abc", false, "letters"},
      {" 1234", false, "leading blank"},
      {"1234 ", false, "trailing blank"},
      {"12 34", false, "inner blank"},
      {"\u00A0"
       "123",
       false, "no-break space"},
      {"\t1", false, "tab"},
      {"+123", false, "plus sign"},
      {"-123", false, "minus sign"},
      {"1.23", false, "dot"},
      {"1,23", false, "comma"},
      {"\u00BD", false, "vulgar fraction"},
      {"\u216B", false, "Roman numeral"},
      {"12\0"
       "34"s,
       false, "NUL byte"},
      {"12\xFF", false, "invalid UTF-8 byte"},
      {"\xC0\xB1", false, "overlong encoding of '1'"},
      {"\xEF\xBC", false, "truncated full-width digit"},
      {"\xED\xA0\x80", false, "encoded surrogate"},
  };
  // The label goes into the failure message because many inputs are unprintable.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_pin_input(c.text), c.expected) << c.what;
  }
}

TEST(IsExactlySixDigits, Table) {
  // The digit rules are those of the filter, but the count must be exactly six, so empty and five
  // digits both fail: this checks a complete PIN, not one being typed.
  const std::vector<TextCase> cases = {
      {"123456", true, "six ASCII digits"},
      {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", true, "six full-width digits"},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", true, "six Arabic-Indic digits"},
      {"12\u00B3456", true, "with a superscript digit"},
      {"", false, "empty"},
      {"12345", false, "five digits"},
      {"1234567", false, "seven digits"},
      {"12345a", false, "letter"},
      {" 123456", false, "leading blank"},
      {"12345\xFF", false, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_exactly_six_digits(c.text), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- IPv4

TEST(IsValidIpv4, Table) {
  // Strict dotted quad: exactly four parts of one to three ASCII digits, each 0 to 255, with no
  // leading zero except a lone 0. There may be no signs, blanks, port, prefix, hexadecimal, octal
  // or short form, and nothing after the last part, not even a newline or NUL.
  const std::vector<TextCase> cases = {
      {"0.0.0.0", true, "all zero"},
      {"127.0.0.1", true, "loopback"},
      {"255.255.255.255", true, "broadcast"},
      {"192.168.1.20", true, "private"},
      {"10.0.2.2", true, "emulator host"},
      {"224.0.0.1", true, "multicast"},
      {"1.22.199.250", true, "mixed lengths"},
      {"", false, "empty"},
      {"256.1.1.1", false, "part above 255"},
      {"1.2.3.256", false, "last part above 255"},
      {"999.1.1.1", false, "three digits above 255"},
      {"01.2.3.4", false, "leading zero in first part"},
      {"1.2.3.04", false, "leading zero in last part"},
      {"00.0.0.0", false, "double zero"},
      {"000.0.0.0", false, "triple zero"},
      {"1.2.3", false, "three parts"},
      {"1.2.3.4.5", false, "five parts"},
      {"1..2.3", false, "empty inner part"},
      {"1.2.3.4.", false, "trailing dot"},
      {".1.2.3.4", false, "leading dot"},
      {".1.2.3", false, "leading dot, four parts"},
      {"1.2.3.", false, "trailing dot, four parts"},
      {"...", false, "dots only"},
      {" 1.2.3.4", false, "leading blank"},
      {"1.2.3.4 ", false, "trailing blank"},
      {"1.2. 3.4", false, "inner blank"},
      {"1.2.3.4\n", false, "trailing newline"},
      {"1.2.3.4/24", false, "prefix length"},
      {"0x7f.0.0.1", false, "hexadecimal"},
      {"0177.0.0.1", false, "octal"},
      {"127.1", false, "short form"},
      {"2130706433", false, "single integer"},
      {"+1.2.3.4", false, "plus sign"},
      {"-1.2.3.4", false, "minus sign"},
      {"1.2.3.+4", false, "inner plus sign"},
      {"1.2.3.4:8080", false, "with port"},
      {"phone.local", false, "name"},
      {"::1", false, "IPv6"},
      {"1234.1.1.1", false, "four digits"},
      {"0001.1.1.1", false, "four digits with zeros"},
      {"\u0661.\u0662.\u0663.\u0664", false, "Arabic-Indic digits"},
      {"\uFF11.2.3.4", false, "full-width digit"},
      {"1\uFF0E2.3.4", false, "full-width dot"},
      {"\u00B9.2.3.4", false, "superscript digit"},
      {"1.2.3.4\0"s, false, "trailing NUL"},
      {"1.2.3.4\xFF", false, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // The text is printed in quotes so leading and trailing blanks are visible in the failure
    // output.
    EXPECT_EQ(is_valid_ipv4(c.text), c.expected) << c.what << ": \"" << c.text << "\"";
  }
}

TEST(IsValidIpv4, EveryValueOfEachPart) {
  // Each value 0 to 255 is tried in every one of the four positions, covering the digit-count
  // boundaries 9/10 and 99/100; std::to_string never produces a leading zero.
  for (int v = 0; v <= 255; ++v) {
    const std::string p = std::to_string(v);
    EXPECT_TRUE(is_valid_ipv4(p + ".0.0.0")) << p;
    EXPECT_TRUE(is_valid_ipv4("0." + p + ".0.0")) << p;
    EXPECT_TRUE(is_valid_ipv4("0.0." + p + ".0")) << p;
    EXPECT_TRUE(is_valid_ipv4("0.0.0." + p)) << p;
  }
  // 256 to 999 have an acceptable digit count, so they must fail on range alone.
  for (int v = 256; v <= 999; ++v) {
    EXPECT_FALSE(is_valid_ipv4("1.1.1." + std::to_string(v))) << v;
  }
}

// ---------------------------------------------------------------- percent-encoding

TEST(PercentEncodePath, Table) {
  struct Case {
    std::string in, out;
  };
  // Path encoding keeps A-Z, a-z, 0-9, '-', '.', '_', '~' and '/' and writes every other byte as
  // '%' plus two uppercase hex digits. UTF-8 is encoded byte by byte: U+00E9 is the bytes C3 A9
  // and becomes %C3%A9.
  const std::vector<Case> cases = {
      {"", ""},
      {"123456", "123456"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b/c", "a/b/c"},
      {"/", "/"},
      {" ", "%20"},
      {"+", "%2B"},
      {"=", "%3D"},
      {"&", "%26"},
      {"?", "%3F"},
      {"#", "%23"},
      {"%", "%25"},
      {":", "%3A"},
      {"\t", "%09"},
      {"\n", "%0A"},
      {"\\", "%5C"},
      {"a\0b"s, "a%00b"},
      {"\x7F", "%7F"},
      {"\xFF", "%FF"},
      {"\u00E9", "%C3%A9"},
      {"\uFF11", "%EF%BC%91"},
      {"\U0001F600", "%F0%9F%98%80"},
      {"ab+/=&c", "ab%2B/%3D%26c"},
  };
  for (const auto& c : cases) {
    // The byte count is printed because NUL and non-ASCII inputs do not show clearly in the
    // message.
    EXPECT_EQ(text::percent_encode_path(c.in), c.out) << "input bytes: " << c.in.size();
  }
}

TEST(PercentEncodePath, FullWidthDigitBecomesNineCharacters) {
  // U+FF11 is three UTF-8 bytes, and each byte becomes three characters, so 3 x 3 = 9; six such
  // digits give 6 x 9 = 54.
  EXPECT_EQ(text::percent_encode_path("\uFF11").size(), 9u);
  EXPECT_EQ(text::percent_encode_path("\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16").size(), 54u);
}

TEST(PercentEncodePath, EveryByte) {
  // All 256 single-byte inputs are checked against an independent model of the keep set, so a byte
  // added to or dropped from that set is caught.
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = text::percent_encode_path(in);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      EXPECT_EQ(out, in) << b;
    } else {
      // Four chars hold '%', two hex digits and the terminating NUL; %02X gives the zero-padded
      // uppercase form, so byte 10 becomes %0A.
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(out, expected) << b;
    }
  }
}

TEST(PercentEncodeStrict, SlashIsEncoded) {
  // Strict encoding is path encoding without the '/' exception, so a slash becomes %2F; the rest
  // of the keep set and the byte-wise UTF-8 rule are the same.
  EXPECT_EQ(text::percent_encode_strict("a/b"), "a%2Fb");
  EXPECT_EQ(text::percent_encode_strict("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(text::percent_encode_strict("x y+z"), "x%20y%2Bz");
  EXPECT_EQ(text::percent_encode_strict("\u00E9"), "%C3%A9");
  EXPECT_EQ(text::percent_encode_strict(""), "");
}

// ---------------------------------------------------------------- trimming

TEST(TrimUnicode, Table) {
  struct Case {
    std::string in, out;
    const char* what;
  };
  // Only leading and trailing Unicode white space is removed, including no-break, ideographic, em,
  // thin, NEL and separator characters; inner characters always stay. Zero-width space, BOM and
  // NUL are not white space, and an ill-formed byte is kept while the blanks around it go.
  const std::vector<Case> cases = {
      {"", "", "empty"},
      {"1.2.3.4", "1.2.3.4", "nothing to trim"},
      {"  1.2.3.4  ", "1.2.3.4", "ASCII blanks"},
      {"\t\r\n\v\f1.2.3.4\n", "1.2.3.4", "ASCII controls that are white space"},
      {"\u00A01.2.3.4\u00A0", "1.2.3.4", "no-break space"},
      {"\u30001.2.3.4\u3000", "1.2.3.4", "ideographic space"},
      {"\u2003\u2009\u202F1.2.3.4\u205F", "1.2.3.4", "em, thin, narrow and math spaces"},
      {"\u0085\u2028\u20291.2.3.4\u1680", "1.2.3.4", "NEL, line and paragraph separators, ogham"},
      {"1 . 2", "1 . 2", "inner blanks stay"},
      {"   ", "", "blanks only"},
      {"\u3000\u00A0", "", "Unicode blanks only"},
      {"\u200B1\u200B", "\u200B1\u200B", "zero-width space is not white space"},
      {"\uFEFF1", "\uFEFF1", "BOM is not white space"},
      {" \xFF ", "\xFF", "ill-formed byte kept"},
      {" a\0b "s, "a\0b"s, "inner NUL kept"},
      {"\0 a"s, "\0 a"s, "NUL is not white space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << c.what;
  }
}

// ---------------------------------------------------------------- URL forms

TEST(UrlForms, ControlUrl) {
  // Empty input is the only one that yields no control URL.
  EXPECT_EQ(control_url_for(""), "");
  EXPECT_EQ(control_url_for("192.168.1.20"), "https://192.168.1.20:8081");
  // Not validated: a partial address, a name, a port all go in unchanged.
  EXPECT_EQ(control_url_for("1"), "https://1:8081");
  EXPECT_EQ(control_url_for("19"), "https://19:8081");
  EXPECT_EQ(control_url_for("phone.local"), "https://phone.local:8081");
  EXPECT_EQ(control_url_for("1.2.3.4:9000"), "https://1.2.3.4:9000:8081");
}

TEST(UrlForms, StreamUrl) {
  // A stream URL needs both a Device IP and a PIN; if either is empty, so is the result.
  EXPECT_EQ(stream_url_for("", ""), "");
  EXPECT_EQ(stream_url_for("1.2.3.4", ""), "");
  EXPECT_EQ(stream_url_for("", "123456"), "");
  EXPECT_EQ(stream_url_for("192.168.1.20", "123456"), "https://192.168.1.20:8080/stream?pin=123456");
  // The full-width digit one becomes %EF%BC%91, the same bytes as in the path-encoding table.
  EXPECT_EQ(stream_url_for("1.2.3.4", "\uFF11"), "https://1.2.3.4:8080/stream?pin=%EF%BC%91");
  EXPECT_EQ(stream_url_for("phone", "12"), "https://phone:8080/stream?pin=12");
  // The PIN is encoded, the Device IP is not.
  EXPECT_EQ(stream_url_for("a b", "1 2"), "https://a b:8080/stream?pin=1%202");
}

TEST(UrlForms, TypingTheDeviceIpOneCharacterAtATime) {
  // Walks through each state of the Device IP field while it is typed: every prefix such as "1",
  // "10" or "10." already yields a control URL, while the stream URL stays empty because the PIN
  // field is empty.
  const std::string ip = "10.0.2.2";
  for (std::size_t n = 1; n <= ip.size(); ++n) {
    const std::string typed = ip.substr(0, n);
    EXPECT_EQ(control_url_for(trim_unicode(typed)), "https://" + typed + ":8081");
    EXPECT_EQ(stream_url_for(trim_unicode(typed), trim_unicode("")), "");
  }
}

TEST(UrlForms, TrimmedFieldsAsUpdateConnectionUrlsBuildsThem) {
  // update_connection_urls trims both fields, then applies the forms.
  const std::string ip = trim_unicode("\u3000 192.168.1.20\u00A0\t");
  const std::string pin = trim_unicode(" 123456\u2003");
  EXPECT_EQ(control_url_for(ip), "https://192.168.1.20:8081");
  EXPECT_EQ(stream_url_for(ip, pin), "https://192.168.1.20:8080/stream?pin=123456");
  // A Device IP of blanks only is empty after trimming: no URL at all.
  EXPECT_EQ(control_url_for(trim_unicode(" \u3000 ")), "");
  EXPECT_EQ(stream_url_for(trim_unicode(" \u3000 "), "123456"), "");
}

// ---------------------------------------------------------------- Control Token

TEST(AppendControlToken, Table) {
  struct Case {
    std::string endpoint, token, out;
    const char* what;
  };
  // With an empty token the endpoint is returned unchanged, and so it is when "control_token="
  // appears anywhere in the endpoint. Otherwise the function appends '?' if the endpoint has no
  // '?' and '&' if it has one, then control_token= and the path-encoded token, so '/' stays while
  // '+', '=', '&' and blanks are escaped.
  const std::vector<Case> cases = {
      {"/back", "tok123", "/back?control_token=tok123", "no query: '?'"},
      {"/cursor?direction=left", "tok", "/cursor?direction=left&control_token=tok", "query: '&'"},
      {"/enter_text?mode=plain", "t", "/enter_text?mode=plain&control_token=t", "query: '&'"},
      {"/back", "", "/back", "no token held"},
      {"/cursor?direction=up", "", "/cursor?direction=up", "no token, query"},
      {"/back?control_token=old", "new", "/back?control_token=old", "already has a token"},
      {"/x?a=1&control_token=", "new", "/x?a=1&control_token=", "already has the key, empty value"},
      {"/xcontrol_token=y", "new", "/xcontrol_token=y", "the text anywhere counts"},
      {"/back", "a/b", "/back?control_token=a/b", "slash stays"},
      {"/back", "a+b=c&d", "/back?control_token=a%2Bb%3Dc%26d", "plus, equals, ampersand encoded"},
      {"/back", "a b", "/back?control_token=a%20b", "blank encoded"},
      {"/back", "\u00E9", "/back?control_token=%C3%A9", "non-ASCII encoded"},
      {"", "t", "?control_token=t", "empty endpoint"},
      {"/back", "CONTROL_TOKEN=", "/back?control_token=CONTROL_TOKEN%3D", "token text is not examined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append_control_token(c.endpoint, c.token), c.out) << c.what;
  }
}

}  // namespace
}  // namespace velquora::link
