#pragma once
// The card: what it keeps (CardState, persisted) and what lasts one power-on (the session),
// and an APDU dispatcher over one small handler per instruction.
#include "cardemu/apdu.h"
#include "cardemu/credentials.h"
#include "cardemu/filesystem.h"

#include <functional>
#include <map>
#include <string>

namespace cardemu {

struct CardState {
    FileSystem fs;
    Pin pin; // reference 1
    Pin puk; // reference 2
    std::map<std::uint8_t, Key> keys; // key reference -> RSA key pair
};

// The AID OpenSC's isoApplet driver selects to recognise the card, and what the card answers
// (API version 00.06; features: on-card random numbers, no extended APDUs, no EC).
extern const Bytes appletAid;
// The PKCS#15 application's AID, which the profile gives DF 5015; CREATE FILE does not carry it.
extern const Bytes pkcs15Aid;

class Card {
public:
    explicit Card(CardState state = {});

    static Bytes atr();

    // Power off, power on and reset all end the session: PIN status, selection, security
    // environment and pending response are gone.
    void resetSession();

    // One command APDU in, one response APDU out.
    Bytes transmit(const Bytes &command);

    const CardState &state() const { return state_; }

    // Called after every change to what the card keeps (to persist it).
    std::function<void(const CardState &)> onChange;
    // One line per APDU: name, P1P2, Lc, Le, SW. Never data.
    std::function<void(const std::string &)> onLog;

private:
    struct Session {
        bool pinVerified = false;
        bool pukVerified = false;
        Node *currentDf = nullptr;
        Node *currentEf = nullptr;
        std::uint8_t envTemplate = 0; // MSE SET P2: B6 sign, B8 decipher, 00 key generation
        int envAlgorithm = -1;
        int envKeyRef = -1;
        Bytes pending;   // what GET RESPONSE hands out
        Bytes chain;     // data of a command chain so far
        int chainIns = -1;
    };

    Response dispatch(const Command &c);
    Response select(const Command &c);
    Response readBinary(const Command &c);
    Response updateBinary(const Command &c);
    Response createFile(const Command &c);
    Response deleteFile(const Command &c);
    Response verify(const Command &c);
    Response changeReferenceData(const Command &c);
    Response resetRetryCounter(const Command &c);
    Response manageSecurityEnvironment(const Command &c);
    Response generateKeyPair(const Command &c);
    Response performSecurityOperation(const Command &c);
    Response getChallenge(const Command &c);
    Response getResponse(const Command &c);

    Response selectNode(Node &node, const Command &c);
    bool satisfied(std::uint8_t condition) const;
    Pin *pinFor(std::uint8_t ref);
    Response wrongPin(Pin &pin);
    void changed();
    Bytes deliver(Response r, const Command &c);
    void log(const Command &c, std::uint16_t sw);

    CardState state_;
    Session session_;
};

} // namespace cardemu
