/*
 * Turns a trace log into messages and checks them against patterns in order. The stamps that
 * traceMessages cuts off are what separates one message from the next; messagesFollow then goes
 * through its result once, and regexLiteral escapes fixed text for such patterns.
 */
#include "support/tracelog.h"

#include <regex>
#include <sstream>

namespace testutil {

std::vector<std::string> traceMessages(const std::string& text)
{
    std::vector<std::string> messages;
    std::istringstream in(text);
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        // A line without a stamp continues the message before it; lines ahead of the first stamp
        // are dropped.
        if (std::regex_search(line, match, stamp))
            messages.push_back(match.suffix().str());
        else if (!messages.empty())
            messages.back() += "\n" + line;
    }
    return messages;
}

::testing::AssertionResult messagesFollow(const std::vector<std::string>& messages,
                                          const std::vector<std::string>& patterns)
{
    std::size_t at = 0;
    for (const std::string& pattern : patterns) {
        const std::regex expression(pattern);
        while (at < messages.size() && !std::regex_match(messages[at], expression))
            ++at;
        if (at == messages.size())
            return ::testing::AssertionFailure() << "no message matching \"" << pattern << "\" in order";
        // A message serves one pattern only: the patterns "a", "a" need two messages "a".
        ++at;
    }
    return ::testing::AssertionSuccess();
}

std::string regexLiteral(const std::string& text)
{
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        // "a.b" becomes "a\.b".
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace testutil
