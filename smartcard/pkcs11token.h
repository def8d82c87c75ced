#pragma once

#include "platform/certificate/certificate.h"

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

// The program's view of the smart card through PKCS#11. Slot arguments are slot indexes,
// positions in the slot list that getSlotList fetched. Every failing PKCS#11 call ends
// the program through the fatal report; no PIN is ever presented.
class CPkcs11Token {
public:
    enum CertificateKind { DigitalSignature = 1, NonRepudiation = 2 };

    CPkcs11Token();
    ~CPkcs11Token();
    CPkcs11Token(const CPkcs11Token&) = delete;
    CPkcs11Token& operator=(const CPkcs11Token&) = delete;

    void reset();
    void initCryptoki();
    CK_ULONG slotCount();
    // Every X.509 certificate of every slot, slot order first, discovery order within a slot.
    std::vector<TokenCertificate> getCertificates();
    // Label and serial of a slot's token; an index outside the slot list gives "" and 0.
    std::string getTokenName(int slot);
    std::int64_t getCardID(int slot);
    // Slot descriptions cut to 63 characters, trailing blanks kept.
    std::vector<std::string> getSlotDescriptions();
    // The slot's information as getCertificates read it (C_GetSlotInfo); all zero for an index
    // outside the slot list.
    CK_SLOT_INFO slotInfo(int slot) const;
    // The token information of a slot (C_GetTokenInfo); false for an index outside the list.
    bool tokenInfo(int slot, CK_TOKEN_INFO& info);
    // Adds a public certificate object with the key identifier `keyId` to the token of `slot`,
    // labelled by its kind (DigitalSignature or any other).
    void writeCertificate(int slot, const KeyIdEntry& keyId, CK_ULONG subjectLength, const unsigned char* subject,
                          CK_ULONG issuerLength, const unsigned char* issuer, CK_ULONG serialLength,
                          const unsigned char* serial, const unsigned char* certificate,
                          CK_ULONG certificateLength, int kind);

    // Building blocks of the operations above.
    void getSlotList();
    void getSlotInfo(int slot);
    CK_SESSION_HANDLE openSession(int slot, CK_FLAGS flags);
    void closeSession(CK_SESSION_HANDLE session);

    // Talking to a module directly instead of through the exported forwarders.
    void bindModule(void* module);
    void setFunctionList();
    CK_RV finalize();

    // For a card put in later (CardWatch). None of them traces or ends
    // the program. Asks, without waiting, whether a slot changed since the last ask
    // (C_WaitForSlotEvent with CKF_DONT_BLOCK): CKR_OK, CKR_NO_EVENT, or why it cannot say.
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
    void findCertificates(int slot, CK_SESSION_HANDLE session, std::vector<TokenCertificate>& certificates);
    bool readTokenInfo(int slot, const char* context);

    CK_C_GetFunctionList boundEntry_ = nullptr;
    CK_FUNCTION_LIST_PTR functionList_ = nullptr;
    CK_ULONG slotCount_ = 0;
    void* boundModule_ = nullptr;
    std::vector<CK_SLOT_ID> slotIds_;
    std::vector<CK_SLOT_INFO> slotTable_;
    CK_TOKEN_INFO tokenInfo_{};
};
