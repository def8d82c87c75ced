#pragma once

#include <string>
#include <vector>

// What the holder is told of a renewal broken off or kept from starting.

// Another renewal of the card holds its renewal lock.
std::string renewalRunningElsewhereText();

// A renewal's call to the service started at `started` (the holder's local time) and its
// answer was never taken in.
std::string interruptedCallText(const std::string& started);

// The answer of a renewal started at `started` came and was not kept whole: its certificates
// were not saved (`unsaved`), and for each answer with a certificate that could not be read,
// where that answer is kept (empty: nowhere).
std::string lostAnswerText(const std::string& started, bool unsaved, const std::vector<std::string>& unreadable);
