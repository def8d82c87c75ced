#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testutil {

// The messages of a trace log's text, time stamps removed; the lines of a multi-line entry
// stay together in one message.
std::vector<std::string> traceMessages(const std::string& text);

// Every pattern (a regular expression) matches a whole message, in this order; other
// messages may lie between.
::testing::AssertionResult messagesFollow(const std::vector<std::string>& messages,
                                          const std::vector<std::string>& patterns);

// `text` as a regular expression that matches exactly that text.
std::string regexLiteral(const std::string& text);

} // namespace testutil
