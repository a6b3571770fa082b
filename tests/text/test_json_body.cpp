// The phone's JSON bodies are read with a bound on their nesting, on every
// path that reads one: the access reply, the manifest and a reply's json().
// A value nested a million levels deep overflows any thread's stack once it
// is copied or printed, so each deep body below is also a crash when the
// bound is missing.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "link/control_rules.h"
#include "link/http_client.h"
#include "text/json_body.h"
#include "transfer/transfer_rules.h"

namespace velquora {
namespace {

// An array nested that many levels: "[[[...]]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonBody, DepthLimitCountsTheOutermostContainerAsLevelOne) {
  struct Case {
    std::string body;
    bool read;
    const char* what;
  };
  const std::string objects_63 = [] {
    std::string s;
    for (int i = 0; i < 63; ++i) s += "{\"k\":";
    s += "[]";
    for (int i = 0; i < 63; ++i) s += "}";
    return s;
  }();
  const std::vector<Case> cases = {
      {"7", true, "a scalar has no level"},
      {"[]", true, "one level"},
      {nested(64), true, "arrays at the limit"},
      {nested(65), false, "arrays one past the limit"},
      {objects_63, true, "63 objects around an array: 64 levels"},
      {"[" + objects_63 + "]", false, "the same inside one more array: 65 levels"},
      {"[" + nested(63) + "," + nested(63) + "]", true, "siblings do not add up"},
      {"\"" + std::string(100000, '[') + "\"", true, "brackets inside a string are text"},
      {"[1,2", false, "broken JSON"},
      {"", false, "empty body"},
      {std::string("{}\0junk", 7), false, "a NUL byte is no end of the body"},
      {std::string("[\"a\0b\"]", 7), false, "nor part of a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<nlohmann::json> value = text::try_parse_json_body(c.body);
    EXPECT_EQ(value.has_value(), c.read);
    if (value) {
      EXPECT_TRUE(value->dump() == nlohmann::json::parse(c.body).dump());
    }
  }
}

TEST(JsonBody, ErrorsTellWhereNotWhat) {
  const std::string token = "TOKEN-7f3a9c2e51";
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      // The end came before the closing quote, one past the 35 bytes.
      {R"({"control_token": ")" + token, "at byte 36"},
      {R"({"control_token": [)" + nested(70) + ",\"" + token + "\"]}", "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    try {
      (void)text::parse_json_body(c.body);
      ADD_FAILURE() << "read: " << c.error;
    } catch (const text::JsonBodyError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Each hostile member, nested a million levels (2 MB, within the manifest's
// limit) and nested so that its body has exactly the limit's levels.
TEST(PhoneReplies, BodiesNestedTooDeeplyAreNotJsonOnEveryPath) {
  enum class Path { access_reply, manifest, command_reply };
  struct Case {
    Path path;
    std::string before, after;  // the body around the hostile value
    int levels_around;          // containers that enclose it
    const char* what;
  };
  const std::string manifest_head = R"({"ok":true,"transferId":9,"transferToken":"t","files":[)";
  const std::vector<Case> cases = {
      {Path::access_reply, R"({"message": )", "}", 1, "an access reply's message"},
      {Path::access_reply, R"({"control_token": )", "}", 1, "an access reply's control_token"},
      {Path::manifest, manifest_head + R"({"id":"a1","name":)", "}]}", 3, "a manifest entry's name"},
      {Path::manifest, manifest_head + R"({"id":"a1","name":"IMG_1.jpg","exif":)", "}]}", 3,
       "an extra member of a manifest entry"},
      {Path::manifest, R"({"ok":true,"transferToken":"t","files":[{"id":"a1"}],"transferId":)", "}", 1,
       "a manifest's transferId"},
      {Path::command_reply, "", "", 0, "a reply read as JSON"},
  };
  for (const Case& c : cases) {
    for (const std::size_t total : {std::size_t{1'000'000}, std::size_t{65}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(total) + " levels");
      const bool readable = total <= static_cast<std::size_t>(text::kJsonDepthLimit);
      const std::string value = nested(total - c.levels_around);
      const std::string body = c.before + value + c.after;
      switch (c.path) {
        case Path::access_reply: {
          // Not JSON: an empty object, and the whole body is the message.
          const link::AccessReply reply = link::read_access_reply(body);
          const bool token_member = c.before.find("control_token") != std::string::npos;
          EXPECT_TRUE(reply.token == (readable && token_member ? value : ""));
          EXPECT_TRUE(reply.message == (readable ? (token_member ? body : value) : body));
          break;
        }
        case Path::manifest: {
          // What the check and the transfer do with it: the offer, then
          // every entry read.
          const std::optional<transfer::OfferedTransfer> offer = transfer::read_manifest(body);
          std::vector<transfer::FileEntry> entries;
          for (std::size_t i = 0; offer && i < offer->files.size(); ++i)
            entries.push_back(transfer::read_file_entry(offer->files[i], i + 1));
          ASSERT_EQ(offer.has_value(), readable);
          if (!offer) break;
          ASSERT_EQ(entries.size(), 1u);
          const transfer::FileEntry& entry = entries[0];
          EXPECT_EQ(entry.file_id, "a1");
          if (c.before.ends_with("\"name\":")) {
            EXPECT_TRUE(entry.display_name == value);
          }
          if (c.before.ends_with("\"transferId\":")) {
            EXPECT_TRUE(offer->transfer_id == value);
          }
          break;
        }
        case Path::command_reply: {
          link::Response reply;
          reply.status = 200;
          reply.text = body;
          if (readable) {
            EXPECT_TRUE(reply.json().dump() == value);
          } else {
            try {
              (void)reply.json();
              ADD_FAILURE() << "read as JSON";
            } catch (const link::HttpError& e) {
              EXPECT_EQ(std::string(e.what()), "The reply is not valid JSON (nested deeper than 64 levels)");
            }
          }
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velquora
