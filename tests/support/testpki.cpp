/*
 * Makes the test PKI by running a script, at most once per process, and hands its directory to
 * child processes through an environment variable so that they read the same files. Success and
 * failure both stay in function statics, so later calls repeat the first answer.
 */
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
    // A child has no TempDir for a PKI it takes over, so its exit leaves the parent's directory
    // alone.
    if (const char* made = std::getenv(inherited); !pki && made && access((std::string(made) + "/client.pass").c_str(), R_OK) == 0) {
        // Made by the test program that started this one.
        pki = std::make_unique<TestPki>();
        pki->dir = made;
        pki->clientPassword = readFile(pki->dir / "client.pass");
    }
    // A remembered failure keeps the script from running again on each call.
    if (!pki && failure.empty()) {
        if (access("/usr/bin/openssl", X_OK) != 0) {
            failure = "the openssl command is not installed";
        } else {
            dir = std::make_unique<TempDir>();
            ProgramOptions options;
            options.channels = QProcess::MergedChannels;
            options.timeoutMs = 300000;
            const ProgramRun run = runProgram(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/testca/make-test-pki"),
                                              {QString::fromStdString(dir->str() + "/pki")}, options);
            if (!run.succeeded()) {
                failure = "make-test-pki failed: " + run.report() + run.out;
            } else {
                pki = std::make_unique<TestPki>();
                pki->dir = dir->path() / "pki";
                pki->clientPassword = readFile(pki->dir / "client.pass");
                // Set only after success, so that children never look for a half-made PKI.
                setenv(inherited, pki->dir.c_str(), 1);
            }
        }
    }
    if (whyNot)
        *whyNot = failure;
    return pki.get();
}

} // namespace testutil
