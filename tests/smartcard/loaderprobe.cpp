// Runs the PKCS#11 loader in a process of its own, step by step as the arguments say, and writes
// what happened on standard output, one "<key> <value>" line each. The loader's state lives
// until the process ends and the modules it loads are never unloaded, so each situation gets a
// fresh process.
//
//   loaderprobe [SEARCH OPTIONS] STEP...
//   search options (for the step "search"; without them it takes the program's own search):
//     --system DIR --programs DIR   what %SYSTEM% and %APPDIR% stand for
//     --built-in CANDIDATE          a built-in candidate (repeated, in order)
//     --own PATH                    the program's own path (default: none)
//     --p11-kit CONF SYSTEM PACKAGE MODULEDIR   where p11-kit's registrations are
//     --no-p11-kit                  the registry is not read
//   steps:
//     search             loadPkcs11Module:   "search 0|1", then what the loader holds (below)
//     C_Initialize, C_Finalize, C_GetSlotList, C_GetFunctionList, C_GetInfo, C_CloseSession
//                        a forwarder call:   "call <name> <result> loaded=0|1 initialised=0|1"
//     state              what the loader holds (below)
//     mode=OCTAL:PATH    changes a file's mode between steps
//     rename=FROM:TO     renames a file between steps (a new ./libp11.ini, say)
//     dlopen=PATH        the process itself holds PATH (as another module's dependency would):
//                        "dlopen <path> 1|0"
//   what the loader holds after a search:
//     "module <path>"    the loaded module as the loader names it
//     "mapped <path>"    the file the dynamic loader mapped for it, without links
//     "attempt <source>|<path>|<result>"   each candidate tried
//     "report <line>"    each line of the report of a search that loaded nothing
#include "platform/pkcs11/errorname.h"
#include "smartcard/pkcs11loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

void line(const std::string& key, const std::string& value)
{
    std::printf("%s %s\n", key.c_str(), value.c_str());
}

void writeLoaderState()
{
    if (loadedPkcs11Module()) {
        line("module", loadedPkcs11ModulePath());
        link_map* map = nullptr;
        std::error_code ec;
        if (dlinfo(loadedPkcs11Module(), RTLD_DI_LINKMAP, &map) == 0 && map)
            line("mapped", std::filesystem::canonical(map->l_name, ec).string());
    }
    for (const ModuleAttempt& a : pkcs11ModuleAttempts())
        line("attempt", a.source + "|" + a.path + "|" + a.result);
    std::istringstream report(pkcs11ModuleMissingReport());
    for (std::string text; std::getline(report, text);)
        line("report", text);
}

std::optional<CK_RV> callForwarder(const std::string& name)
{
    if (name == "C_Initialize")
        return C_Initialize(nullptr);
    if (name == "C_Finalize")
        return C_Finalize(nullptr);
    if (name == "C_GetSlotList") {
        CK_ULONG count = 0;
        return C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    if (name == "C_GetFunctionList") {
        CK_FUNCTION_LIST_PTR list = nullptr;
        return C_GetFunctionList(&list);
    }
    if (name == "C_GetInfo") {
        CK_INFO info{};
        return C_GetInfo(&info);
    }
    if (name == "C_CloseSession")
        return C_CloseSession(1);
    return std::nullopt;
}

int usage(const std::string& why)
{
    std::fprintf(stderr, "loaderprobe: %s\n", why.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<Pkcs11ModuleSearch> search;
    const auto described = [&]() -> Pkcs11ModuleSearch& {
        if (!search)
            search = Pkcs11ModuleSearch{"", "", {}, ""};
        return *search;
    };
    std::size_t at = 0;
    for (; at < args.size() && args[at].starts_with("--"); ++at) {
        const std::string& option = args[at];
        const std::size_t values = option == "--p11-kit" ? 4 : option == "--no-p11-kit" ? 0 : 1;
        if (values > 0 && at + values >= args.size())
            return usage(option + " wants " + std::to_string(values) + " value(s)");
        if (option == "--system")
            described().systemDir = args[++at];
        else if (option == "--programs")
            described().programsDir = args[++at];
        else if (option == "--built-in")
            described().builtInCandidates.push_back(args[++at]);
        else if (option == "--own")
            described().ownModulePath = args[++at];
        else if (option == "--no-p11-kit")
            described().p11KitRegistry = false;
        else if (option == "--p11-kit") {
            described().p11Kit = {args[at + 1], args[at + 2], args[at + 3], args[at + 4]};
            at += 4;
        } else
            return usage("unknown option " + option);
    }
    if (at == args.size())
        return usage("no step");
    for (; at < args.size(); ++at) {
        const std::string& step = args[at];
        if (step == "search") {
            line("search", loadPkcs11Module(search ? *search : defaultPkcs11ModuleSearch()) ? "1" : "0");
            writeLoaderState();
        } else if (step == "state") {
            writeLoaderState();
        } else if (step.starts_with("dlopen=")) {
            const std::string path = step.substr(7);
            line("dlopen", path + (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) ? " 1" : " 0"));
        } else if (step.starts_with("rename=") && step.find(':') != std::string::npos) {
            const std::size_t colon = step.find(':');
            std::error_code ec;
            std::filesystem::rename(step.substr(7, colon - 7), step.substr(colon + 1), ec);
            if (ec)
                return usage("cannot rename " + step.substr(7, colon - 7) + ": " + ec.message());
        } else if (step.starts_with("mode=") && step.find(':') != std::string::npos) {
            const std::size_t colon = step.find(':');
            if (chmod(step.substr(colon + 1).c_str(), static_cast<mode_t>(std::stoul(step.substr(5, colon - 5), nullptr, 8))) != 0)
                return usage("cannot change the mode of " + step.substr(colon + 1));
        } else if (const std::optional<CK_RV> rv = callForwarder(step)) {
            line("call", step + " " + pkcs11ErrorName(*rv) + " loaded=" + (loadedPkcs11Module() ? "1" : "0")
                             + " initialised=" + (isPKCS11Initialized() ? "1" : "0"));
        } else
            return usage("unknown step " + step);
        std::fflush(stdout);
    }
    return 0;
}
