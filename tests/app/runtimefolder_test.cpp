// The runtime folder is used only when it and what the program keeps there are the user's own
// and nobody else may change them: a certificate planted in a shared one is never offered for
// the card, and neither the renewal lock nor a saved certificate goes there.
#include "app/recovery/renewallock.h"
#include "app/recovery/savedcertificates.h"
#include "support/test_util.h"
#include "support/testcerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace fs = std::filesystem;
using testutil::kStranger;

namespace {

platform::CertContextPtr context(const testcerts::X509Ptr& certificate)
{
    const platform::Bytes der = testcerts::der(certificate.get());
    return platform::createCertificateContext(der.data(), der.size());
}

platform::CertContextPtr issued(unsigned char serial, const char* notBefore, const char* notAfter)
{
    return context(testcerts::make({.subject = {{"CN", "Amra Begić"}},
                                    .serial = {serial},
                                    .keyUsage = "critical,digitalSignature",
                                    .notBefore = notBefore,
                                    .notAfter = notAfter}));
}

TEST(RuntimeFolder, IsUsedOnlyWhenItAndWhatIsInItAreTheUsersOwnAlone)
{
    ASSERT_EQ(::geteuid(), 0u) << "giving folders to another user needs root";
    const platform::CertContextPtr onCard = issued(1, "20240102030405Z", "20301231235959Z");
    // The card's key, newer than what the card holds: the next start would offer it.
    const platform::CertContextPtr planted = issued(2, "20250102030405Z", "20311231235959Z");
    const struct {
        const char* name;
        std::function<void(const fs::path& runtime)> arrange; // after the folders and the planted file are made
        bool used;        // the runtime folder serves the lock
        bool offered;     // the planted certificate is offered
        bool saves;       // a certificate may be saved there
        const char* plantedAt = "kestrova/certificates/planted.pem";
    } cases[] = {
        {"the user's own, 0700", [](const fs::path&) {}, true, true, true},
        {"another user's", [](const fs::path& runtime) { ASSERT_EQ(::chown(runtime.c_str(), kStranger, kStranger), 0); },
         false, false, false},
        {"shared, 1777", [](const fs::path& runtime) { fs::permissions(runtime, fs::perms(01777)); }, false, false, false},
        {"open to all, 0777", [](const fs::path& runtime) { fs::permissions(runtime, fs::perms(0777)); }, false, false, false},
        {"its program folder another user's",
         [](const fs::path& runtime) { ASSERT_EQ(::chown((runtime / "kestrova").c_str(), kStranger, kStranger), 0); },
         false, false, false},
        {"its program folder a link",
         [](const fs::path& runtime) {
             fs::rename(runtime / "kestrova", runtime / "real");
             fs::create_directory_symlink(runtime / "real", runtime / "kestrova");
         },
         false, false, false, "real/certificates/planted.pem"},
        {"its certificates folder open to all",
         [](const fs::path& runtime) { fs::permissions(runtime / "kestrova/certificates", fs::perms(0777)); }, true,
         false, false},
        {"the planted file another user's",
         [](const fs::path& runtime) {
             ASSERT_EQ(::chown((runtime / "kestrova/certificates/planted.pem").c_str(), kStranger, kStranger), 0);
         },
         true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const fs::path runtime = dir.path() / "run";
        fs::create_directories(runtime / "kestrova/certificates");
        for (const fs::path& folder : {runtime, runtime / "kestrova", runtime / "kestrova/certificates"})
            fs::permissions(folder, fs::perms(0700));
        std::ofstream(runtime / "kestrova/certificates/planted.pem") << certificatePem(planted);
        fs::permissions(runtime / "kestrova/certificates/planted.pem", fs::perms(0600));
        c.arrange(runtime);
        if (HasFatalFailure())
            return;
        // A data folder that cannot be made: a certificate may go only to the runtime folder.
        std::ofstream(dir.path() / "file") << "";
        testutil::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "file/data").string());
        testutil::ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());

        EXPECT_EQ(savedCertificatesMissingFrom({onCard}).size(), c.offered ? 1u : 0u);
        EXPECT_EQ(renewalLockDirectory(), (c.used ? runtime / "kestrova" : dir.path() / "file/data/kestrova").string());
        EXPECT_TRUE(RenewalLock(onCard).acquired());
        std::string error;
        const std::string saved = saveRenewedCertificate(issued(3, "20250102030405Z", "20311231235959Z"),
                                                         SavedKind::DigitalSignature, error);
        EXPECT_EQ(saved.empty(), !c.saves) << saved;
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(runtime))
            if (!entry.is_directory() && !entry.is_symlink())
                files.push_back(fs::relative(entry.path(), runtime).string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = {c.plantedAt};
        if (c.used)
            expected.push_back("kestrova/renewal-" + cardKeyName(onCard) + ".lock");
        if (c.saves)
            expected.push_back("kestrova/certificates/" + fs::path(saved).filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected) << error;
    }
}

} // namespace
