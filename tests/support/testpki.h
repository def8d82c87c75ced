#pragma once

#include <filesystem>
#include <string>

namespace testutil {

// The throwaway PKI of tools/testca/make-test-pki, made once per test program.
struct TestPki {
    std::filesystem::path dir;
    std::string clientPassword;
    std::string file(const char* name) const { return (dir / name).string(); }
};

// Null (with `whyNot` set) when the PKI cannot be made here.
const TestPki* testPki(std::string* whyNot);

} // namespace testutil
