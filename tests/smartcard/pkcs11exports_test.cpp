/*
 * Runs nm over the built executable, gathers the names in its dynamic symbol table and compares
 * them with a fixed list in both directions, so that a name too many fails the test as surely as
 * one too few.
 */
#include "support/program.h"

#include <gtest/gtest.h>

#include <sstream>
#include <set>
#include <string>

TEST(Exports, ExecutableExportsExactlyThePkcs11Functions)
{
#ifdef KESTROVA_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime adds its own exports; the table is checked in the normal build";
#endif
    // -D reads the dynamic symbol table, the one that loaded libraries resolve against, and
    // --defined-only drops what the program merely imports.
    const testutil::ProgramRun nm =
        testutil::runProgram(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                                    QStringLiteral(KESTROVA_EXECUTABLE)});
    // A missing tool skips the test; an nm that started and then failed goes on to the assertion
    // below and fails it.
    if (nm.problem.find("did not start") != std::string::npos)
        GTEST_SKIP() << "nm (binutils) is not available";
    ASSERT_TRUE(nm.succeeded()) << nm.report();
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, symbol;
        // Only lines with all three fields count, such as "0000000000012340 T C_Sign".
        if (!(fields >> address >> type >> symbol))
            continue;
        // Linker-made bounds and copies of library data are not ours.
        if (symbol == "__bss_start" || symbol == "_edata" || symbol == "_end" || symbol.find('@') != std::string::npos)
            continue;
        exported.insert(symbol);
    }

    const std::set<std::string> expected = {
        "C_CloseAllSessions", "C_CloseSession", "C_CreateObject", "C_DecryptFinal", "C_DecryptInit",
        "C_DecryptUpdate", "C_DestroyObject", "C_Digest", "C_DigestFinal", "C_DigestInit",
        "C_DigestUpdate", "C_Encrypt", "C_EncryptFinal", "C_EncryptInit", "C_EncryptUpdate",
        "C_Finalize", "C_FindObjects", "C_FindObjectsFinal", "C_FindObjectsInit", "C_GenerateKey",
        "C_GenerateRandom", "C_GetAttributeValue", "C_GetFunctionList", "C_GetInfo",
        "C_GetMechanismList", "C_GetSessionInfo", "C_GetSlotInfo", "C_GetSlotList", "C_GetTokenInfo",
        "C_InitPIN", "C_Initialize", "C_Login", "C_Logout", "C_OpenSession", "C_SeedRandom",
        "C_SetAttributeValue", "C_SetPIN", "C_Sign", "C_SignInit", "C_UnblockPIN", "C_UnwrapKey",
        "C_Verify", "C_VerifyInit", "C_VerifyRecover", "C_VerifyRecoverInit", "C_WaitForSlotEvent",
        "C_WrapKey", "isPKCS11Initialized"};
    // Guards the list itself: a set silently swallows a name typed twice, and the 47 C_ names plus
    // isPKCS11Initialized would then come out short.
    ASSERT_EQ(expected.size(), 48u);
    std::string extra, missing;
    for (const std::string& name : exported)
        if (!expected.count(name))
            extra += " " + name;
    for (const std::string& name : expected)
        if (!exported.count(name))
            missing += " " + name;
    EXPECT_TRUE(extra.empty() && missing.empty()) << "exported but not ours to export:" << extra
                                                  << "\nnot exported:" << missing;
}
