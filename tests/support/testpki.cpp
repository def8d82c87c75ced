#include "support/testpki.h"

#include "support/test_util.h"

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace testutil {

const TestPki* testPki(std::string* whyNot)
{
    static std::unique_ptr<TempDir> dir;
    static std::unique_ptr<TestPki> pki;
    static std::string failure;
    constexpr const char* inherited = "KESTROVA_TEST_SHARED_PKI";
    if (const char* made = std::getenv(inherited); !pki && made && access((std::string(made) + "/client.pass").c_str(), R_OK) == 0) {
        // Made by the test program that started this one.
        pki = std::make_unique<TestPki>();
        pki->dir = made;
        pki->clientPassword = readFile(pki->dir / "client.pass");
    }
    if (!pki && failure.empty()) {
        if (access("/usr/bin/openssl", X_OK) != 0) {
            failure = "the openssl command is not installed";
        } else {
            dir = std::make_unique<TempDir>();
            const std::string command = std::string("'" KESTROVA_SOURCE_DIR "/tools/testca/make-test-pki' '")
                + dir->str() + "/pki' > '" + dir->str() + "/pki.log' 2>&1";
            if (std::system(command.c_str()) != 0) {
                failure = "make-test-pki failed: " + readFile(dir->path() / "pki.log");
            } else {
                pki = std::make_unique<TestPki>();
                pki->dir = dir->path() / "pki";
                pki->clientPassword = readFile(pki->dir / "client.pass");
                setenv(inherited, pki->dir.c_str(), 1);
            }
        }
    }
    if (whyNot)
        *whyNot = failure;
    return pki.get();
}

} // namespace testutil
