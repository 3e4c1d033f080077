// The response-head reader on its own: the lines of heads as servers and libcurl deliver them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "InstallerCore/ResponseHead.hpp"

namespace {

using InstallerCore::ResponseHead;
using Line = ResponseHead::Line;
using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

// One case: the lines go in one by one, and kinds holds one answer per line, also for lines that
// store nothing. Fields are merged under the first spelling of their name: "Vary: a", "vary: b"
// and "VARY:c" give three kinds but the single entry Vary with "a, b, c".
struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Line> kinds;  // what each line was
  Fields fields;            // the fields afterwards, in the order first seen
};

// Line::field is the answer for garbage, stray continuations and even an empty delivery, so the
// kinds alone do not show whether something was stored; the fields do. Repeated fields are joined
// with ", " and folded lines with one space. After "A: 1", "B: 2" and "a: 3", the line " more"
// therefore extends A to "1, 3 more" and leaves B at "2".
TEST(ResponseHead, ReadsFieldsAsHTTPDefinesThem) {
  // The lines and names with a NUL need the s suffix: converted from a plain literal, the string
  // would end at the NUL and both names would shrink to "X".
  const HeadCase cases[] = {
      {"a plain head",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "ETag: \"a\"\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::end},
       {{"Content-Length", "10"}, {"ETag", "\"a\""}}},
      {"values are trimmed of spaces and tabs",
       {"HTTP/2 206 \r\n", "Content-Range:\t bytes 0-1/2 \t\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::end},
       {{"Content-Range", "bytes 0-1/2"}}},
      {"a repeated field is one list value",
       {"HTTP/1.1 200 OK\r\n", "Vary: a\r\n", "vary: b\r\n", "VARY:c\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::field, Line::end},
       {{"Vary", "a, b, c"}}},
      {"obsolete line folding continues the last field",
       {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", "\t two \r\n", " three\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::field, Line::end},
       {{"X-Long", "one two three"}}},
      {"a continuation before any field is ignored",
       {"HTTP/1.1 200 OK\r\n", " stray\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::end},
       {}},
      {"a continuation continues the field of the line before, not the last field",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "a: 3\r\n", " more\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::field, Line::field, Line::end},
       {{"A", "1, 3 more"}, {"B", "2"}}},
      {"a continuation of a line that is no field is ignored",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "garbage\r\n", " more\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::field, Line::end},
       {{"A", "1"}}},
      {"a continuation before any field is no field, even with a colon",
       {"HTTP/1.1 302 Found\r\n", " Location: https://h/\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::end},
       {}},
      {"names that differ after a NUL are two fields",
       {"HTTP/1.1 200 OK\r\n", "X\0a: 1\r\n"s, "X\0b: 2\r\n"s, "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::end},
       {{"X\0a"s, "1"}, {"X\0b"s, "2"}}},
      {"a line without a colon is ignored",
       {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "A: 1\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::field, Line::end},
       {{"A", "1"}}},
      {"an empty value is kept",
       {"HTTP/1.1 200 OK\r\n", "ETag:\r\n", "\n"},
       {Line::statusLine, Line::field, Line::end},
       {{"ETag", ""}}},
      {"a value may hold colons",
       {"HTTP/1.1 302 Found\r\n", "Location: https://h/a:b\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::end},
       {{"Location", "https://h/a:b"}}},
      {"a new status line drops the interim response's fields",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "ETag: \"b\"\r\n", "\r\n"},
       {Line::statusLine, Line::field, Line::end, Line::statusLine, Line::field, Line::end},
       {{"ETag", "\"b\""}}},
      {"bare LF line ends",
       {"HTTP/1.0 200 OK\n", "A: 1\n", "\n"},
       {Line::statusLine, Line::field, Line::end},
       {{"A", "1"}}},
      {"an empty delivery is no line",
       {"HTTP/1.1 200 OK\r\n", "", "\r\n"},
       {Line::statusLine, Line::field, Line::end},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is new for each case but kept across all its lines, since a second status line in
    // the same case has to drop the fields of the interim response before it.
    ResponseHead head;
    std::vector<Line> kinds;
    for (const auto& line : c.lines) {
      kinds.push_back(head.read(line));
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(head.fields(), c.fields);
  }
}

TEST(ResponseHead, LooksFieldsUpWithoutRegardToCase) {
  ResponseHead head;
  for (const char* line : {"HTTP/1.1 206 Partial Content\r\n", "content-RANGE: bytes 5-9/10\r\n",
                           "ETag: \"x\"\r\n", "\r\n"}) {
    head.read(line);
  }
  EXPECT_EQ(head.field("Content-Range"), "bytes 5-9/10");
  EXPECT_EQ(head.field("etag"), "\"x\"");
  // A missing field is nullopt, which keeps it apart from a field that was sent with an empty
  // value.
  EXPECT_EQ(head.field("Location"), std::nullopt);
  EXPECT_EQ(head.field("ETa"), std::nullopt) << "a whole name, not a prefix";
  // Clearing has to drop the fields and also whatever marks the field to continue; otherwise the
  // folded line read next could be added to a field that is gone.
  head.clear();
  EXPECT_EQ(head.field("ETag"), std::nullopt);
  head.read(" stray\r\n");
  EXPECT_TRUE(head.fields().empty()) << "a cleared reader continues no field";
}

}  // namespace
