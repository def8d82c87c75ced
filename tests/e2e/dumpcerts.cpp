// Lists the certificate objects of every token of a PKCS#11 module, in a process of its own:
//   kestrova-dumpcerts MODULE [PIN]
// One line per object: "slot=<index> label=<text> id=<hex> subject=<hex> issuer=<hex>
// serial=<hex> value=<hex> token=<0|1> private=<0|1>"; slot indexes count the slots with a
// token, in the module's order. With the user PIN it also logs in to each token and lists its
// private keys: "key slot=<index> id=<hex>". Exit code 0, or 1 with a message on standard error.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

std::string hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Asks twice: without a buffer for the length, then for the value. A failure gives an empty
// result, so an attribute that the object lacks prints as an empty field.
std::vector<unsigned char> attribute(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::vector<unsigned char> value(a.ulValueLen);
    a.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
        return {};
    // The second call may report a shorter length than the first.
    value.resize(a.ulValueLen);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE [PIN]\n", argv[0]);
        return 1;
    }
    // RTLD_NOW makes a module with unresolved symbols fail here rather than in the middle of the
    // listing.
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    // The order matters: each step needs the one before it, and the first failure skips the rest.
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        std::fprintf(stderr, "cannot use %s\n", argv[1]);
        return 1;
    }
    CK_ULONG count = 0;
    // The first call only counts, the second fills the list. CK_TRUE leaves out slots without a
    // token, so `index` is a position in this list and not the module's slot ID.
    f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    for (CK_ULONG index = 0; index < count; ++index) {
        CK_SESSION_HANDLE session = 0;
        // A token that opens no session is passed over, but the later ones keep their index. The
        // session is read-only, as CKF_RW_SESSION is not given.
        if (f->C_OpenSession(slots[index], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            continue;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE filter{CKA_CLASS, &certificateClass, sizeof certificateClass};
        f->C_FindObjectsInit(session, &filter, 1);
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        // Fetches one handle at a time; a successful call that finds none ends the search.
        while (f->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1) {
            const auto label = attribute(f, session, object, CKA_LABEL);
            const auto token = attribute(f, session, object, CKA_TOKEN);
            const auto isPrivate = attribute(f, session, object, CKA_PRIVATE);
            // The label has no terminating zero, hence the string around it. A missing token or
            // private attribute prints as 0.
            std::printf("slot=%lu label=%s id=%s subject=%s issuer=%s serial=%s value=%s token=%d private=%d\n", index,
                        std::string(label.begin(), label.end()).c_str(), hex(attribute(f, session, object, CKA_ID)).c_str(),
                        hex(attribute(f, session, object, CKA_SUBJECT)).c_str(),
                        hex(attribute(f, session, object, CKA_ISSUER)).c_str(),
                        hex(attribute(f, session, object, CKA_SERIAL_NUMBER)).c_str(),
                        hex(attribute(f, session, object, CKA_VALUE)).c_str(), !token.empty() && token[0],
                        !isPrivate.empty() && isPrivate[0]);
        }
        // A session holds one object search at a time, so this one must end before the key search
        // can begin.
        f->C_FindObjectsFinal(session);
        if (argc == 3) {
            // C_Login takes a pointer to non-const characters, hence the copy.
            std::string pin = argv[2];
            const CK_RV login = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                           static_cast<CK_ULONG>(pin.size()));
            // Tokens commonly show private keys only after the login. If it is refused, the slot
            // merely has no key lines and the exit code stays 0.
            if (login == CKR_OK) {
                CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
                CK_ATTRIBUTE keyFilter{CKA_CLASS, &keyClass, sizeof keyClass};
                f->C_FindObjectsInit(session, &keyFilter, 1);
                while (f->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1)
                    std::printf("key slot=%lu id=%s\n", index, hex(attribute(f, session, object, CKA_ID)).c_str());
                f->C_FindObjectsFinal(session);
                // The login belongs to the token, so each slot is logged in to and out of
                // separately.
                f->C_Logout(session);
            }
        }
        f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
    return 0;
}
