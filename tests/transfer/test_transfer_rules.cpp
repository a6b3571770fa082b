// The manifest's values, the request URLs and the texts of the transfer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "transfer/transfer_rules.h"

namespace velquora::transfer {
namespace {

using nlohmann::json;

// Each JSON value is checked two ways, whether it counts as empty and the text it turns into;
// null, false, every zero, the empty string and empty containers count as empty, while 4.5, [0]
// and {"a":1} do not.
TEST(ManifestValues, EmptyValueAndTextForm) {
  struct Case {
    const char* json_text;
    bool empty;
    std::string text;
  };
  const Case cases[] = {
      {"null", true, "null"},
      {"false", true, "false"},
      {"true", false, "true"},
      {"0", true, "0"},
      {"0.0", true, "0.0"},
      {"-0", true, "0"},
      {"42", false, "42"},
      {"-7", false, "-7"},
      {"18446744073709551615", false, "18446744073709551615"},
      {"\"\"", true, ""},
      {"\"42\"", false, "42"},
      {"\" a/b+c= \"", false, " a/b+c= "},
      {"[]", true, "[]"},
      {"[0]", false, "[0]"},
      {"{}", true, "{}"},
      {"{\"a\":1}", false, "{\"a\":1}"},
      {"4.5", false, "4.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    const json v = json::parse(c.json_text);
    EXPECT_EQ(is_empty_value(&v), c.empty);
    // Strings come back without quotes and untrimmed, as the " a/b+c= " case shows; other values
    // come back as compact JSON, so -0 reads "0" while 0.0 keeps its fraction.
    EXPECT_EQ(text_form(v), c.text);
  }
  // A missing value, passed as a null pointer, counts as empty too.
  EXPECT_TRUE(is_empty_value(nullptr));
}

// A manifest body offers a transfer only when it is an object whose ok is truthy (1 counts), whose
// transferId is neither empty nor zero, which has a transferToken and whose files is a non-empty
// array.
TEST(ManifestValues, OfferedTransfer) {
  struct Case {
    const char* body;
    bool offered;
    std::string id, token;
  };
  // Id and token are read through their text form, so the number 7 becomes the token "7"; unknown
  // keys such as extra are ignored.
  const Case cases[] = {
      {R"({"ok":true,"transferId":42,"transferToken":"t/+=","files":[{"id":1}]})", true, "42", "t/+="},
      {R"({"ok":1,"transferId":"42","transferToken":7,"files":[{"id":1}],"extra":[]})", true, "42", "7"},
      {R"({"ok":false,"transferId":42,"transferToken":"t","files":[{"id":1}]})", false, "", ""},
      {R"({"transferId":42,"transferToken":"t","files":[{"id":1}]})", false, "", ""},
      {R"({"ok":true,"transferId":0,"transferToken":"t","files":[{"id":1}]})", false, "", ""},
      {R"({"ok":true,"transferId":"","transferToken":"t","files":[{"id":1}]})", false, "", ""},
      {R"({"ok":true,"transferId":42,"files":[{"id":1}]})", false, "", ""},
      {R"({"ok":true,"transferId":42,"transferToken":"t","files":[]})", false, "", ""},
      {R"({"ok":true,"transferId":42,"transferToken":"t","files":null})", false, "", ""},
      {R"([{"ok":true}])", false, "", ""},
      {R"(12)", false, "", ""},
      {R"("text")", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto offer = offered_transfer(json::parse(c.body));
    // ASSERT stops the case here, since the checks below dereference the offer.
    ASSERT_EQ(offer.has_value(), c.offered);
    if (!offer) continue;
    EXPECT_EQ(offer->transfer_id, c.id);
    EXPECT_EQ(offer->transfer_token, c.token);
  }
}

// Each case gives one files entry and its 1-based position, which names the file when the entry's
// own name is missing or empty.
TEST(ManifestValues, FileEntries) {
  struct Case {
    const char* entry;
    std::size_t index;
    std::string id, name;
    std::optional<json> size;
  };
  // Ids are trimmed, and a blank or null id gives the empty string; a name of 0 counts as empty
  // and falls back to VelquoraFile_4, while 12 is kept as "12"; sizeBytes stays raw JSON unless
  // absent or null.
  const Case cases[] = {
      {R"({"id":"a1","name":"report.pdf","sizeBytes":10})", 1, "a1", "report.pdf", json(10)},
      {R"({"id":  7})", 2, "7", "VelquoraFile_2", std::nullopt},
      {R"({"id":" x ","name":"","sizeBytes":null})", 3, "x", "VelquoraFile_3", std::nullopt},
      {R"({"id":"  ","name":"n"})", 1, "", "n", std::nullopt},
      {R"({"name":"n","sizeBytes":"12"})", 1, "", "n", json("12")},
      {R"({"id":null,"name":0})", 4, "", "VelquoraFile_4", std::nullopt},
      {R"({"id":5,"name":12})", 1, "5", "12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const FileEntry e = read_file_entry(json::parse(c.entry), c.index);
    EXPECT_EQ(e.file_id, c.id);
    EXPECT_EQ(e.display_name, c.name);
    EXPECT_EQ(e.expected_size, c.size);
  }
  // Only objects are read as entries; an array or a string throws.
  EXPECT_THROW(read_file_entry(json::parse("[1]"), 1), std::invalid_argument);
  EXPECT_THROW(read_file_entry(json::parse("\"f\""), 1), std::invalid_argument);
}

// Sizes become 64-bit integers: fractions are cut toward zero (12.9 gives 12, -0.5 gives 0),
// strings are trimmed and must hold a whole decimal number, and other types give nothing.
TEST(ManifestValues, SizesAsIntegers) {
  struct Case {
    const char* json_text;
    std::optional<std::int64_t> value;
  };
  // Values past the 64-bit range clamp to INT64_MAX or INT64_MIN, whether they arrive as integers,
  // doubles or strings.
  const Case cases[] = {
      {"2048", 2048},
      {"0", 0},
      {"-5", -5},
      {"12.9", 12},
      {"\"77\"", 77},
      {"\" 8 \"", 8},
      {"\"-3\"", -3},
      {"\"12.5\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      // Beyond the 64-bit range a size still counts, as one no body reaches.
      {"9223372036854775808", INT64_MAX},
      {"1000000000000000000000000000000", INT64_MAX},
      {"1e30", INT64_MAX},
      {"-1e30", INT64_MIN},
      {"\"99999999999999999999999\"", INT64_MAX},
      {"-0.5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(size_as_integer(json::parse(c.json_text)), c.value);
  }
  // size_figure keeps the full decimal text instead of clamping, so one past INT64_MAX stays as
  // written and 1e30 shows the exact value of the nearest double; leading zeros and the sign of
  // zero drop, and an exponent inside a string is refused.
  EXPECT_EQ(size_figure(json::parse("9223372036854775808")), "9223372036854775808");
  EXPECT_EQ(size_figure(json::parse("1e30")), "1000000000000000019884624838656");
  EXPECT_EQ(size_figure(json::parse("123.99")), "123");
  EXPECT_EQ(size_figure(json::parse("-0.5")), "0");
  EXPECT_EQ(size_figure(json::parse("\" 007 \"")), "7");
  EXPECT_EQ(size_figure(json::parse("\"-0\"")), "0");
  EXPECT_EQ(size_figure(json::parse("\"100000000000000000000000000000\"")), "100000000000000000000000000000");
  EXPECT_EQ(size_figure(json::parse("\"1e3\"")), std::nullopt);
  // A Content-Length value is trimmed and must be a non-negative whole decimal; a sign, an
  // exponent or an empty value gives nothing.
  EXPECT_EQ(content_length_value("2048"), 2048);
  EXPECT_EQ(content_length_value(" 10 "), 10);
  EXPECT_EQ(content_length_value(""), std::nullopt);
  EXPECT_EQ(content_length_value("-1"), std::nullopt);
  EXPECT_EQ(content_length_value("1e3"), std::nullopt);
}

// Every query value is percent-encoded with only letters, digits and ~ . - _ left as they are; a
// space becomes %20, not +, and each byte of a multi-byte character is encoded on its own.
TEST(TransferUrls, EveryValueStrictlyEncoded) {
  const std::string base = "https://127.0.0.1:8081";
  EXPECT_EQ(manifest_url(base, "ab/c+d=="), base + "/file/manifest?control_token=ab%2Fc%2Bd%3D%3D");
  EXPECT_EQ(download_url(base, "c/t", "4 2", "t/+=", "id~.-_"),
            base + "/file/download?control_token=c%2Ft&transfer=4%202&token=t%2F%2B%3D&id=id~.-_");
  EXPECT_EQ(completion_url(base, "c", "caf\xC3\xA9", "x&y"),
            base + "/file/complete?control_token=c&transfer=caf%C3%A9&token=x%26y");
}

// The file id is one query value, so its slashes, ?, & and # must all be encoded or they would
// split the path or the query.
TEST(TransferUrls, TheFileIdIsEncodedWholeSlashesIncluded) {
  const std::string base = "https://127.0.0.1:8081";
  const std::string head = base + "/file/download?control_token=c&transfer=1&token=t&id=";
  const struct {
    std::string id, sent;
  } cases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"/", "%2F"},
      {"dir/sub/file.txt", "dir%2Fsub%2Ffile.txt"},
      {"q?x=1&y#z", "q%3Fx%3D1%26y%23z"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_url(base, "c", "1", "t", c.id), head + c.sent) << c.id;
}

// The query holds control_token and token, so error texts keep only what comes before the question
// mark.
TEST(TransferUrls, ErrorTextsLoseTheQuery) {
  const std::string url = "https://127.0.0.1:8081/file/download?control_token=SECRET&token=T%2F";
  EXPECT_EQ(url_without_query(url), "https://127.0.0.1:8081/file/download");
  // Every occurrence of the URL in a message is shortened, and a message without it comes back
  // unchanged.
  EXPECT_EQ(without_url_query("request to " + url + " failed; again " + url, url),
            "request to https://127.0.0.1:8081/file/download failed; again https://127.0.0.1:8081/file/download");
  EXPECT_EQ(without_url_query("no url here", url), "no url here");
}

// A whole percentage shows only for a positive expected size; 2047 of 2048 bytes is 99.95 % and
// shows 99 %, so the figure is cut rather than rounded, and 5000 of 2048 is held at 100 %.
TEST(TransferTexts, Progress) {
  const std::string dash = " \xE2\x80\x94 ";
  EXPECT_EQ(progress_text(1, 3, "report.pdf", 512, 2048), "Downloading 1/3: report.pdf" + dash + "25%");
  EXPECT_EQ(progress_text(1, 3, "report.pdf", 2047, 2048), "Downloading 1/3: report.pdf" + dash + "99%");
  EXPECT_EQ(progress_text(2, 2, "a", 5000, 2048), "Downloading 2/2: a" + dash + "100%");
  // Without a usable size the received bytes show instead, counted in 1024s: 1536 bytes reads 1.5
  // KB, and with a size of 0 or -4, 10 bytes read 10 B.
  EXPECT_EQ(progress_text(2, 2, "a", 1536, std::nullopt), "Downloading 2/2: a" + dash + "1.5 KB");
  EXPECT_EQ(progress_text(2, 2, "a", 10, 0), "Downloading 2/2: a" + dash + "10 B");
  EXPECT_EQ(progress_text(2, 2, "a", 10, -4), "Downloading 2/2: a" + dash + "10 B");
  // A size no body reaches shows 0 %.
  EXPECT_EQ(progress_text(1, 1, "a", 1000, size_as_integer(json::parse("1e30"))), "Downloading 1/1: a" + dash + "0%");
}

// A refused reply reads "HTTP <status>: <body>", the body trimmed of surrounding whitespace and
// cut to 160 characters.
TEST(TransferTexts, RefusedReplies) {
  EXPECT_EQ(http_failure_text(500, "  boom \n"), "HTTP 500: boom");
  const std::string long_body = std::string(150, 'a') + "\xC3\xA9\xC3\xA9" + std::string(20, 'b');
  // The cut counts characters, not bytes: 150 letters, the two two-byte characters and 8 letters
  // make 160, so the multi-byte characters stay whole.
  EXPECT_EQ(http_failure_text(403, long_body),
            "HTTP 403: " + std::string(150, 'a') + "\xC3\xA9\xC3\xA9" + std::string(8, 'b'));
  struct Case {
    std::string text;
    bool cancel;
  };
  // The cancel phrase matches regardless of case, with a trailing period allowed, and only in an
  // HTTP 403 text; in the last check the 160 leading spaces are trimmed away first, so the cut
  // lands inside the run of y and drops the phrase.
  const Case cases[] = {
      {"HTTP 403: Invalid or expired file transfer token", true},
      {"HTTP 403: INVALID OR EXPIRED FILE TRANSFER TOKEN.", true},
      {"HTTP 403: invalid or expired file transfer to"
       "\xE2\x84\xAA"
       "en",
       true},  // Kelvin sign lower-cases to k
      {"HTTP 403: Forbidden", false},
      {"HTTP 500: Invalid or expired file transfer token", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_android_cancel_text(c.text), c.cancel);
  }
  // The phrase beyond the first 160 characters of the body is cut off.
  EXPECT_FALSE(is_android_cancel_text(http_failure_text(
      403, std::string(160, ' ') + "x" + std::string(160, 'y') + "invalid or expired file transfer token")));
}

// A size is tested only when it reads as a non-negative integer; negative sizes, words and a
// missing size let any byte count pass, and 12.7 is cut to 12 and so matches 12 bytes.
TEST(TransferTexts, SizeTest) {
  struct Case {
    std::optional<json> expected;
    std::uint64_t written;
    std::optional<std::string> failure;
  };
  // The message shows the announced size through its full figure, so sizes past the 64-bit range
  // still fail against 1000 bytes and read as announced.
  const Case cases[] = {
      {json(10), 10, std::nullopt},
      {json(10), 9, "size mismatch: received 9 bytes, expected 10"},
      {json(0), 5, "size mismatch: received 5 bytes, expected 0"},
      {json(0), 0, std::nullopt},
      {json(-1), 5, std::nullopt},
      {json("12"), 11, "size mismatch: received 11 bytes, expected 12"},
      {json("twelve"), 11, std::nullopt},
      // However large, a size is tested, and shown as announced.
      {json::parse("9223372036854775808"), 1000, "size mismatch: received 1000 bytes, expected 9223372036854775808"},
      {json::parse("18446744073709551615"), 1000, "size mismatch: received 1000 bytes, expected 18446744073709551615"},
      {json::parse("1e30"), 1000, "size mismatch: received 1000 bytes, expected 1000000000000000019884624838656"},
      {json("1000000000000000000000000000000"), 1000,
       "size mismatch: received 1000 bytes, expected 1000000000000000000000000000000"},
      {json::parse("-1e30"), 1000, std::nullopt},
      {json(12.7), 12, std::nullopt},
      {std::nullopt, 11, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected->dump() : "none");
    EXPECT_EQ(size_mismatch(c.expected, c.written), c.failure);
  }
}

// Completion counts only on status 200 with the upper-case phrase anywhere in the body; its
// lower-case form is refused.
TEST(TransferTexts, CompletionConfirmation) {
  EXPECT_TRUE(completion_confirmed(200, "OK FILE TRANSFER COMPLETE"));
  EXPECT_TRUE(completion_confirmed(200, "status: OK FILE TRANSFER COMPLETE\n"));
  EXPECT_FALSE(completion_confirmed(200, "ok file transfer complete"));
  EXPECT_FALSE(completion_confirmed(500, "OK FILE TRANSFER COMPLETE"));
}

}  // namespace
}  // namespace velquora::transfer

namespace velquora::transfer {
namespace {

// The IP is checked before the PIN, so an empty IP is reported even when the PIN is empty too.
TEST(ConnectionFields, MonitorsTest) {
  struct Case {
    std::string ip, pin;
    std::optional<std::string> problem;
  };
  // The IP needs four dotted parts and a part such as 04 with a leading zero is refused; the PIN
  // needs exactly six digits, and digits outside ASCII are accepted.
  const Case cases[] = {
      {"", "123456", "File Transfer: Device IP is empty."},
      {"", "", "File Transfer: Device IP is empty."},
      {"192.168.1", "123456", "File Transfer: Device IP is invalid."},
      {"192.168.1.04", "123456", "File Transfer: Device IP is invalid."},
      {"192.168.1.4", "12345", "File Transfer: Session PIN must be exactly 6 digits."},
      {"192.168.1.4", "1234567", "File Transfer: Session PIN must be exactly 6 digits."},
      {"192.168.1.4", "12a456", "File Transfer: Session PIN must be exactly 6 digits."},
      {"192.168.1.4", "123456", std::nullopt},
      {"10.0.0.1", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", std::nullopt},  // Arabic-Indic digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " / " + c.pin);
    EXPECT_EQ(connection_fields_problem(c.ip, c.pin), c.problem);
  }
}

}  // namespace
}  // namespace velquora::transfer
