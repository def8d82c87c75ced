#pragma once

#include "platform/certificate/certificate.h"
#include "platform/signing/cardlogin.h"
#include "smartcard/pkcs11errors.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

// One key identifier (CKA_ID) as found beside a certificate.
struct KeyIdEntry {
    std::vector<unsigned char> bytes;
    CK_ULONG length() const { return bytes.size(); }
    bool operator==(const KeyIdEntry&) const = default;
};

// A certificate object as found on the card: the slot index of the token it lies on and its
// CKA_ID, which together name its key pair.
struct TokenCertificate {
    platform::CertContextPtr certificate;
    int slot = -1;
    KeyIdEntry keyId;
};

// A certificate object as it lies on a token, with what it takes to put it back as it was.
struct CertificateObject {
    platform::Bytes value, id, label, subject, issuer, serial;
    bool isPrivate = false;
};

// The program's view of the smart card through PKCS#11. Slot arguments are slot indexes,
// positions in the slot list that getSlotList fetched. Every operation returns what the card
// said (CardStatus, with the context text of the call that failed); it ends no process. Only
// the writes log in, and only where the token asks for a login.
class CPkcs11Token {
public:
    enum CertificateKind { DigitalSignature = 1, NonRepudiation = 2 };

    CPkcs11Token();
    ~CPkcs11Token();
    CPkcs11Token(const CPkcs11Token&) = delete;
    CPkcs11Token& operator=(const CPkcs11Token&) = delete;

    void reset();
    CardStatus initCryptoki();
    CardResult<CK_ULONG> slotCount();
    // Every X.509 certificate of every slot, slot order first, discovery order within a slot.
    CardResult<std::vector<TokenCertificate>> getCertificates();
    // Label and serial of a slot's token; an index outside the slot list gives "" and 0.
    CardResult<std::string> getTokenName(int slot);
    CardResult<std::int64_t> getCardID(int slot);
    // Slot descriptions cut to 63 characters, trailing blanks kept.
    std::vector<std::string> getSlotDescriptions();
    // The slot's information as getCertificates read it (C_GetSlotInfo); all zero for an index
    // outside the slot list.
    CK_SLOT_INFO slotInfo(int slot) const;
    // The token information of a slot (C_GetTokenInfo); CKR_SLOT_ID_INVALID for an index
    // outside the list.
    CardStatus tokenInfo(int slot, CK_TOKEN_INFO& info);
    // Adds a public certificate object with the key identifier `keyId` to the token of `slot`,
    // labelled by its kind (DigitalSignature or any other). `serial` is the certificate's
    // serial number as its DER INTEGER.
    CardStatus writeCertificate(int slot, const KeyIdEntry& keyId, CK_ULONG subjectLength, const unsigned char* subject,
                                CK_ULONG issuerLength, const unsigned char* issuer, CK_ULONG serialLength,
                                const unsigned char* serial, const unsigned char* certificate,
                                CK_ULONG certificateLength, int kind);

    // For cards that keep one certificate per key: the certificate objects with `keyId` on
    // the token of `slot`; one of them taken off the token (found by its CKA_ID and value);
    // and one put back with the attributes it had.
    CardResult<std::vector<CertificateObject>> certificatesWithId(int slot, const KeyIdEntry& keyId);
    CardStatus destroyCertificate(int slot, const CertificateObject& object);
    CardStatus restoreCertificate(int slot, const CertificateObject& object);

    // Before a write: logs in to the token of `slot` when it asks for a login
    // (CKF_LOGIN_REQUIRED) and is not logged in already (a signature of this run left it so),
    // asking for the PIN of `key`. The login lasts until endWriteLogins.
    platform::LoginResult logInForWriting(int slot, platform::PinKey key);
    void endWriteLogins();

    // Building blocks of the operations above.
    CardStatus getSlotList();
    CardStatus getSlotInfo(int slot);
    CardResult<CK_SESSION_HANDLE> openSession(int slot, CK_FLAGS flags);
    void closeSession(CK_SESSION_HANDLE session);

    // Talking to a module directly instead of through the exported forwarders.
    CardStatus bindModule(void* module);
    CardStatus setFunctionList();
    CK_RV finalize();

    // For a card put in later (CardWatch). None of them traces. Asks, without waiting,
    // whether a slot changed since the last ask (C_WaitForSlotEvent with CKF_DONT_BLOCK):
    // CKR_OK, CKR_NO_EVENT, or why it cannot say.
    CK_RV pollSlotEvent();
    // C_WaitForSlotEvent as asked: without CKF_DONT_BLOCK it blocks until a slot changes or
    // the library is finalised (CKR_CRYPTOKI_NOT_INITIALIZED). While it blocks on another
    // thread, nothing else may call the library but C_Finalize (the library is initialised
    // without locking).
    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot = nullptr);
    // Finalises and initialises the library again: many modules only know the tokens that
    // were in when C_Initialize ran. Returns C_Initialize's result: a reader or its service in
    // the middle of a change may refuse it for a moment.
    CK_RV restartLibrary();
    // The initialised tokens the slots hold now, each as slot id, label and serial number.
    std::vector<std::string> presentTokens();

private:
    class Session;

    CK_FUNCTION_LIST_PTR api();
    bool slotId(int slot, CK_SLOT_ID* id) const;
    CK_RV openSessionResult(int slot, CK_FLAGS flags, CK_SESSION_HANDLE* session);
    CardStatus findCertificates(int slot, CK_SESSION_HANDLE session, std::vector<TokenCertificate>& certificates);
    CardStatus readTokenInfo(int slot, const char* context);
    CardStatus findCertificateObjects(CK_SESSION_HANDLE session, const platform::Bytes& id, const platform::Bytes* value,
                                      std::vector<CK_OBJECT_HANDLE>& found);

    CK_C_GetFunctionList boundEntry_ = nullptr;
    CK_FUNCTION_LIST_PTR functionList_ = nullptr;
    CK_ULONG slotCount_ = 0;
    void* boundModule_ = nullptr;
    std::vector<CK_SLOT_ID> slotIds_;
    std::vector<CK_SLOT_INFO> slotTable_;
    CK_TOKEN_INFO tokenInfo_{};
    // Sessions that hold a login for writing, each with whether this object logged in.
    std::vector<std::pair<CK_SESSION_HANDLE, bool>> writeLogins_;
};
