#pragma once

#include "support/test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

// A test that runs in a temporary directory of its own, where the trace goes to log/trace.log
// once the test makes "log".
class TraceDirTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    void SetUp() override { cwd = std::make_unique<ScopedCwd>(dir.path()); }
    std::filesystem::path logFile() const { return dir.path() / "log" / "trace.log"; }
};

} // namespace testutil
