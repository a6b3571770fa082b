// The three query forms of the phone's service, their decoding and the
// ASCII character classes, also under a single-byte locale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/query_encoding.h"
#include "viewer_fixture.h"

// The localedef child gets this process's environment unchanged.
extern char** environ;

namespace velquora::text {
namespace {

using namespace std::string_literals;

// Each case is one input with its expected output under each of the three encoders. Form turns a
// space into '+' and escapes '/', path keeps '/', and strict escapes both.
struct EncodeCase {
  std::string in;
  std::string form, path, strict;
};

// A static table built once, so the C-locale test and the Latin-1 test check exactly the same
// cases.
const std::vector<EncodeCase>& encode_cases() {
  static const std::vector<EncodeCase> cases = {
      {"", "", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"~", "~", "~", "~"},
      {" ", "+", "%20", "%20"},
      {"/", "%2F", "/", "%2F"},
      {"+", "%2B", "%2B", "%2B"},
      {"=", "%3D", "%3D", "%3D"},
      {"&", "%26", "%26", "%26"},
      {"%", "%25", "%25", "%25"},
      {"?#:@", "%3F%23%3A%40", "%3F%23%3A%40", "%3F%23%3A%40"},
      // The neighbours of the letter and digit ranges.
      {"@[`{/:", "%40%5B%60%7B%2F%3A", "%40%5B%60%7B/%3A", "%40%5B%60%7B%2F%3A"},
      {"a\0b"s, "a%00b", "a%00b", "a%00b"},
      {"\t\n\x7F", "%09%0A%7F", "%09%0A%7F", "%09%0A%7F"},
      {"\x80\xA0\xC9\xE9\xFF", "%80%A0%C9%E9%FF", "%80%A0%C9%E9%FF", "%80%A0%C9%E9%FF"},
      {"\u00E9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"\uFF11", "%EF%BC%91", "%EF%BC%91", "%EF%BC%91"},
      {"hello world/x+y=z", "hello+world%2Fx%2By%3Dz", "hello%20world/x%2By%3Dz", "hello%20world%2Fx%2By%3Dz"},
  };
  return cases;
}

// where names the locale in failure messages; the input's size is printed instead of the input,
// since inputs hold NUL and high bytes.
void expect_encodings(const char* where) {
  for (const auto& c : encode_cases()) {
    EXPECT_EQ(form_encode_component(c.in), c.form) << where << ", input bytes: " << c.in.size();
    EXPECT_EQ(percent_encode_path(c.in), c.path) << where << ", input bytes: " << c.in.size();
    EXPECT_EQ(percent_encode_strict(c.in), c.strict) << where << ", input bytes: " << c.in.size();
  }
}

TEST(QueryEncoding, ThreeFormsTable) {
  expect_encodings("C locale");
}

// Uses all 256 byte values in one string. Each encoder's output must decode back to the input and
// hold only ASCII, with no '&', '=' or space left to split or end a query.
TEST(QueryEncoding, EveryByteRoundTripsAndNoHighByteStaysRaw) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const std::string& out : {form_encode_component(all), percent_encode_path(all), percent_encode_strict(all)}) {
    EXPECT_EQ(decode_query_component(out), all);
    for (const char c : out) {
      EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "a raw byte above 0x7F went out";
      EXPECT_NE(c, '&');
      EXPECT_NE(c, '=');
      EXPECT_NE(c, ' ');
    }
  }
}

// Pairs keep their order and duplicate names, an empty value still gets its '=', and names are
// encoded like values, so "b c" becomes "b+c".
TEST(QueryEncoding, FormQueryJoinsEncodedPairs) {
  struct Case {
    NameValues pairs;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{{"name", "My PC"}}, "name=My+PC"},
      {{{"control_token", "a/b+c=d&e"}}, "control_token=a%2Fb%2Bc%3Dd%26e"},
      {{{"a", ""}, {"b c", "\u00E9"}}, "a=&b+c=%C3%A9"},
      {{{"x", "1"}, {"x", "2"}}, "x=1&x=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode_query(c.pairs), c.out);
}

// A '%' not followed by two hex digits is copied as text and decoding resumes at the next byte, so
// "%%41" gives "%A"; hex digits may be either case.
TEST(QueryDecoding, ComponentTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"%2B", "+"},
      {"%2b%2f", "+/"},
      {"%C3%A9", "\u00E9"},
      {"a%00b", "a\0b"s},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"\xC3\xA9", "\u00E9"},  // raw bytes pass
  };
  for (const auto& c : cases) EXPECT_EQ(decode_query_component(c.in), c.out) << c.in;
}

// Empty segments between '&' are dropped, a name without '=' gets an empty value, and only the
// first '=' splits, so "a=b=c" gives a with "b=c".
TEST(QueryDecoding, ParseQueryTable) {
  struct Case {
    std::string raw;
    NameValues out;
  } cases[] = {
      {"", {}},
      {"pin=123456", {{"pin", "123456"}}},
      {"text=a+b%2Bc&control_token=x/y", {{"text", "a b+c"}, {"control_token", "x/y"}}},
      {"flag&v=", {{"flag", ""}, {"v", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"n%3Dx=%26", {{"n=x", "&"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.raw), c.out) << c.raw;
}

// A round trip through the client's form restores every pair, including '+', '=', '&', '%' and a
// non-ASCII letter.
TEST(QueryDecoding, ReversesTheHttpClientForm) {
  const NameValues pairs = {{"name", "Desk top/\u00E9+=&%"}, {"control_token", "t~ok en"}};
  EXPECT_EQ(parse_query(form_encode_query(pairs)), pairs);
}

// The ascii helpers know only A-Z, a-z and 0-9: the bytes just outside those ranges and Latin-1
// letters are neither letters nor changed by case mapping.
TEST(Ascii, ClassesAndCaseTable) {
  struct Case {
    char c;
    bool digit, alpha, hex;
    char lower, upper;
  } cases[] = {
      {'0', true, false, true, '0', '0'},
      {'9', true, false, true, '9', '9'},
      {'a', false, true, true, 'a', 'A'},
      {'f', false, true, true, 'f', 'F'},
      {'g', false, true, false, 'g', 'G'},
      {'Z', false, true, false, 'z', 'Z'},
      {'F', false, true, true, 'f', 'F'},
      {'/', false, false, false, '/', '/'},
      {':', false, false, false, ':', ':'},
      {'@', false, false, false, '@', '@'},
      {'[', false, false, false, '[', '['},
      {'`', false, false, false, '`', '`'},
      {'{', false, false, false, '{', '{'},
      {' ', false, false, false, ' ', ' '},
      {'\xC9', false, false, false, '\xC9', '\xC9'},  // Latin-1 capital E acute
      {'\xE9', false, false, false, '\xE9', '\xE9'},  // Latin-1 small e acute
      {'\xB2', false, false, false, '\xB2', '\xB2'},  // Latin-1 superscript two
  };
  for (const auto& c : cases) {
    const int code = static_cast<unsigned char>(c.c);
    EXPECT_EQ(ascii::is_digit(c.c), c.digit) << code;
    EXPECT_EQ(ascii::is_alpha(c.c), c.alpha) << code;
    EXPECT_EQ(ascii::is_alnum(c.c), c.digit || c.alpha) << code;
    EXPECT_EQ(ascii::is_hex_digit(c.c), c.hex) << code;
    EXPECT_EQ(ascii::to_lower(c.c), c.lower) << code;
    EXPECT_EQ(ascii::to_upper(c.c), c.upper) << code;
  }
  EXPECT_EQ(ascii::hex_value('b'), 11);
  EXPECT_EQ(ascii::hex_value('B'), 11);
  EXPECT_EQ(ascii::hex_value('x'), -1);
  EXPECT_TRUE(ascii::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii::iequals("\xC9", "\xE9"));
  EXPECT_FALSE(ascii::iequals("abc", "abcd"));
  EXPECT_EQ(ascii::lowered("AbC\xC9"), "abc\xC9");
}

// ---------------------------------------------------------------- locale

// Builds de_DE.ISO-8859-1 in a private folder and makes it the C library's
// character-class locale, as Tcl would from LANG in such a setting. False
// when localedef or its sources (the locales package) are missing.
class Latin1Ctype {
 public:
  Latin1Ctype() {
    const std::string out = (dir_.path() / "de_DE.ISO-8859-1").string();
    // Giving an output path as the last argument makes localedef write the compiled locale into
    // the private folder.
    const char* argv[] = {"localedef", "-i", "de_DE", "-f", "ISO-8859-1", out.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // localedef's stdout and stderr go to /dev/null so its warnings stay out of the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "localedef", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    // LOCPATH points the C library at the private folder. setlocale returns null when no compiled
    // locale is found there, so active_ stays false even when localedef ran but failed.
    active_ = std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1") != nullptr;
  }
  ~Latin1Ctype() {
    // Back to the C locale for later tests in the same process, before LOCPATH is removed.
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  // Declared before active_ and built before the constructor body runs, so the folder exists for
  // localedef; it is removed only after the destructor body has reset the locale.
  velquora::testing::TempDir dir_;
  bool active_ = false;
};

TEST(QueryEncoding, SingleByteLocaleChangesNothing) {
  Latin1Ctype latin1;
  ASSERT_TRUE(latin1.active()) << "localedef could not build de_DE.ISO-8859-1: run tools/install-deps.sh";
  // The locale is in force: the C library now calls these bytes letters.
  // Through volatiles, so that the question reaches the C library at run
  // time: with constants the optimiser answers it for the C locale.
  volatile int small_e_acute = 0xE9;
  volatile int capital_e_acute = 0xC9;
  // Checks the premise first: if the locale did not change these answers, the rest of the test
  // would prove nothing.
  ASSERT_TRUE(std::isalnum(small_e_acute));
  ASSERT_EQ(std::tolower(capital_e_acute), 0xE9);

  // The same table as in the C locale; any encoder that followed the locale's character classes
  // would fail here.
  expect_encodings("Latin-1 locale");
  // Bytes this locale calls letters are still escaped and come back unchanged.
  EXPECT_EQ(decode_query_component(form_encode_component("\xC9\xE9")), "\xC9\xE9");
  EXPECT_FALSE(ascii::is_alpha('\xE9'));
  EXPECT_FALSE(ascii::iequals("\xC9", "\xE9"));
  EXPECT_EQ(ascii::lowered("\xC9"), "\xC9");
}

}  // namespace
}  // namespace velquora::text
