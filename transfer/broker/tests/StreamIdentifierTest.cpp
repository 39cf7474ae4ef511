/*
 * Table test of IsValidStreamIdentifier: short names of letters, digits, '_', '-' and '.' pass,
 * while empty, over-long, dot-only, slashed, spaced, colon, query, NUL-bearing or non-ASCII names
 * fail.
 */
#include "vyx/VyxStreamIdentifier.h"

#include <gtest/gtest.h>

TEST(StreamIdentifier, AcceptsOnlyNamesThatMakeSegmentNamesAndTopicPaths) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The NUL case is built with an explicit length of 4 so the byte stays inside the string instead
  // of ending it.
  const Case cases[] = {
      {"camera1", true},
      {"cam_1-a.b", true},
      {std::string(vyx::MAX_STREAM_IDENTIFIER_LENGTH, 'x'), true},
      {std::string(vyx::MAX_STREAM_IDENTIFIER_LENGTH + 1, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../etc", false},
      {"cam:1", false},
      {"cam 1", false},
      {std::string("ca\0m", 4), false},
      {"cam?x=1", false},
      {"k\xc3\xa4m", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vyx::IsValidStreamIdentifier(c.id), c.valid) << c.id;
  }
}
