#pragma once

#include "service/connectiontest.h"

#include <string>

// What the holder is told, in Bosnian, about a connection to the certificate service.

// The connection test's verdict: that the connection works, or where it failed.
std::string connectionResultText(const ConnectionTestResult& result);
// Why a renewal did not start (its check of the connection failed before anything was signed)
// and what the holder can do about it.
std::string serviceUnreachableText(const ConnectionTestResult& result);
// How far a renewal's call got before it failed: the line above its technical detail.
std::string failedCallText(const ConnectionTestResult& result);
// The stage's name in the trace (English).
const char* connectionStageName(ConnectionStage stage);
