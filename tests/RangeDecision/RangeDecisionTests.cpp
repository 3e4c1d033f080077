/*
 * Checks what becomes of a download response, given its status, the offset asked for, its
 * Content-Range header and the file's expected size. Status 200 restarts the file and 206 appends
 * to it, the latter only if the header names exactly the bytes still to come. Anything else must
 * throw an InstallerError with an exact message. One test body runs over a table of responses,
 * each holding either the decision or that message.
 */
#include <gtest/gtest.h>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::InstallerError;
using InstallerCore::RangeDecision;
using InstallerCore::rangeDecision;

// One row of the table: the four arguments of rangeDecision, then the outcome.
struct Response {
  // Only 200 and 206 can lead to a decision. Even 201 with a header for the complete file is
  // refused, as "HTTP 201".
  int status;
  std::int64_t offset;
  // An absent header is kept apart from an empty one, though with status 206 both give "Invalid
  // Content-Range". With 200 the header does not count, and even "garbage" restarts.
  std::optional<std::string> contentRange;
  // The size of the whole file, not of the part still to come: with 1000 the last byte of a range
  // has to be 999, whatever the offset.
  std::int64_t total;
  // Either a decision or the exact message.
  std::optional<RangeDecision> decision;
  // Left out in rows that hold a decision, and compared only when decision is empty.
  std::string message = {};
};

// Builds the text expected when the start or the total is wrong. The header goes in as received,
// prefix and odd spacing included: offset 100, total 1000 and "bytes 0-999/1000" give "Invalid
// resumed range: expected offset 100, total 1000, got bytes 0-999/1000".
std::string mismatch(std::int64_t offset, std::int64_t total, const std::string& header) {
  return "Invalid resumed range: expected offset " + std::to_string(offset) + ", total " +
         std::to_string(total) + ", got " + header;
}

class RangeDecisionCase : public testing::TestWithParam<Response> {};

TEST_P(RangeDecisionCase, DecidesOrRefusesWithTheExactMessage) {
  const auto& r = GetParam();
  // A view into the row's own string, which outlives the call. It stays empty when the row has no
  // header, so that case reaches rangeDecision as a missing header and not as "".
  std::optional<std::string_view> header;
  if (r.contentRange) {
    header = *r.contentRange;
  }
  // Rows with a decision end here; an exception from the call would fail them.
  if (r.decision) {
    EXPECT_EQ(rangeDecision(r.status, r.offset, header, r.total), *r.decision);
    return;
  }
  try {
    // The result is dropped because any return at all is a failure here.
    rangeDecision(r.status, r.offset, header, r.total);
    FAIL() << "accepted " << r.contentRange.value_or("(none)");
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(), r.message);
  }
}

const auto append = RangeDecision::append;
const auto restart = RangeDecision::restart;
// The largest size that fits. The row using it asks for the last byte alone: offset, start and end
// are all max64 - 1.
constexpr std::int64_t max64 = INT64_MAX;

// The messages show how far a 206 header got. Without the exact prefix "bytes " it is "Invalid
// Content-Range"; a wrong start or total gives the mismatch text; only then is the end looked at.
// So "bytes 100-x/1000" has an invalid end, while "bytes 100-499/1000" is incomplete because 499
// is not 999. Empty parts between separators are dropped, so "100--999//1000" still reads as 100,
// 999 and 1000. The start 18446744073709551716 is 2^64 + 100, which would pass for 100 if parsing
// wrapped round.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeDecisionCase,
    testing::Values(
        // A whole body replaces the file, whatever else was said.
        Response{200, 5000, std::nullopt, 1000, restart},
        Response{200, 0, "bytes 0-999/1000", 1000, restart},
        Response{200, 100, "garbage", 1000, restart},
        // The exact remainder continues it.
        Response{206, 100, "bytes 100-999/1000", 1000, append},
        Response{206, 0, "bytes 0-999/1000", 1000, append},
        Response{206, 999, "bytes 999-999/1000", 1000, append},
        Response{206, 100, "bytes +100-+999/+1000", 1000, append},  // signs are digits' own
        Response{206, 100, "bytes 100--999//1000", 1000, append},   // runs of separators
        Response{206, 100, "bytes /100-999/1000/", 1000, append},
        Response{206, max64 - 1,
                 "bytes 9223372036854775806-9223372036854775806/"
                 "9223372036854775807",
                 max64, append},
        // Not a byte range at all.
        Response{206, 100, std::nullopt, 1000, std::nullopt, "Invalid Content-Range"},
        Response{206, 100, "Bytes 100-999/1000", 1000, std::nullopt, "Invalid Content-Range"},
        Response{206, 100, "bytes  100-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes  100-999/1000")},
        Response{206, 100, "bytes", 1000, std::nullopt, "Invalid Content-Range"},
        Response{206, 100, "", 1000, std::nullopt, "Invalid Content-Range"},
        Response{206, 100, " bytes 100-999/1000", 1000, std::nullopt, "Invalid Content-Range"},
        Response{206, 100, "bytes=100-999/1000", 1000, std::nullopt, "Invalid Content-Range"},
        // Another range than the one asked for.
        Response{206, 100, "bytes 0-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 0-999/1000")},
        Response{206, 100, "bytes 100-999/*", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100-999/*")},
        Response{206, 100, "bytes */1000", 1000, std::nullopt, mismatch(100, 1000, "bytes */1000")},
        Response{206, 100, "bytes 100-999/2000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100-999/2000")},
        Response{206, 100, "bytes 100-999", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100-999")},
        Response{206, 100, "bytes 100-999/1000/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100-999/1000/1000")},
        Response{206, 100, "bytes 100/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100/1000")},
        Response{206, 100, "bytes 100-500-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100-500-999/1000")},
        Response{206, 100, "bytes  100-999/ 1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes  100-999/ 1000")},
        Response{206, 100, "bytes 100 -999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100 -999/1000")},
        Response{206, 100, "bytes ++100-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes ++100-999/1000")},
        Response{206, 100, "bytes 0x64-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 0x64-999/1000")},
        Response{206, 100, "bytes 100-999/99999999999999999999", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 100-999/99999999999999999999")},
        Response{206, 100, "bytes 18446744073709551716-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes 18446744073709551716-999/1000")},
        Response{206, 100, "bytes \xd9\xa1\xd9\xa0\xd9\xa0-999/1000", 1000, std::nullopt,
                 mismatch(100, 1000, "bytes \xd9\xa1\xd9\xa0\xd9\xa0-999/1000")},
        // The right start and total, but not the rest of the file.
        Response{206, 100, "bytes 100-x/1000", 1000, std::nullopt, "Invalid range end"},
        Response{206, 100, "bytes 100-*/1000", 1000, std::nullopt, "Invalid range end"},
        Response{206, 100, "bytes 100- 999/1000", 1000, std::nullopt, "Invalid range end"},
        Response{206, 100, "bytes 100-99999999999999999999/1000", 1000, std::nullopt,
                 "Invalid range end"},
        Response{206, 100, "bytes 100-499/1000", 1000, std::nullopt, "Incomplete response range"},
        Response{206, 100, "bytes 100-1000/1000", 1000, std::nullopt, "Incomplete response range"},
        // A leading minus is a separator, not a sign, once the range is cut at its hyphens.
        Response{206, -5, "bytes -5-0/1", 1, std::nullopt, mismatch(-5, 1, "bytes -5-0/1")},
        Response{
            206, INT64_MIN, "bytes -9223372036854775808-1/-9223372036854775808", INT64_MIN,
            std::nullopt,
            mismatch(INT64_MIN, INT64_MIN, "bytes -9223372036854775808-1/-9223372036854775808")},
        Response{206, 5, "bytes 5-0/-9223372036854775808", INT64_MIN, std::nullopt,
                 "Incomplete response range"},
        // Anything else is the status itself.
        Response{416, 100, "bytes */1000", 1000, std::nullopt, "HTTP 416"},
        Response{304, 100, std::nullopt, 1000, std::nullopt, "HTTP 304"},
        Response{302, 0, std::nullopt, 1000, std::nullopt, "HTTP 302"},
        Response{404, 0, std::nullopt, 1000, std::nullopt, "HTTP 404"},
        Response{500, 0, std::nullopt, 1000, std::nullopt, "HTTP 500"},
        Response{0, 0, std::nullopt, 1000, std::nullopt, "HTTP 0"},
        Response{-1, 0, std::nullopt, 1000, std::nullopt, "HTTP -1"},
        Response{201, 0, "bytes 0-999/1000", 1000, std::nullopt, "HTTP 201"}));

}  // namespace
