/*
 * Emulates a smart card: raw commands go in through transmit, which parses them, joins chained
 * parts, and passes the result by instruction byte to a handler. deliver then cuts the answer to
 * the length asked for and appends the status word. Files, PINs and keys live in state_ and
 * outlast a session; the current file, verified flags, key environment and unfinished transfers
 * live in session_. Handlers that alter state_ call changed before answering, so the owner can
 * store it. Key operations need a security environment set first and, once a PIN exists, a
 * verified PIN.
 */
#include "cardemu/card.h"

#include <algorithm>
#include <cstdio>

#include <openssl/rand.h>

namespace cardemu {

const Bytes appletAid{0xF2, 0x76, 0xA2, 0x88, 0xBC, 0xFB, 0xA6, 0x9D, 0x34, 0xF3, 0x10, 0x01};
const Bytes pkcs15Aid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

namespace {
constexpr std::uint8_t apiMajor = 0x00, apiMinor = 0x06;
constexpr std::uint8_t featureSecureRandom = 0x02;
constexpr std::uint8_t algRsaPkcs1 = 0x11, algRsaGen2048 = 0xF3, algEcdsa = 0x21, algEcGen = 0xEC;
constexpr std::size_t maxFileSize = 0x8000; // OpenSC addresses at most 15-bit offsets
constexpr std::size_t maxChain = 65536;

// The low byte tells how much is left, with 00 for more than 255: 88 bytes give 6158, 344 bytes
// give 6100.
std::uint16_t moreData(std::size_t left) { return static_cast<std::uint16_t>(0x6100 | (left > 0xFF ? 0 : left)); }
Response status(std::uint16_t s) { return Response{{}, s}; }
bool validPin(const Bytes &p) { return !p.empty() && p.size() <= maxPinLength; }
} // namespace

// The state has to be moved in first, because resetSession takes the address of a node inside
// state_.
Card::Card(CardState state) : state_(std::move(state)) { resetSession(); }

Bytes Card::atr()
{
    // T=1, historical bytes "KESTROVA": matches no ATR table in OpenSC, so its drivers probe
    // with SELECTs and the isoApplet driver recognises the applet AID.
    Bytes atr{0x3B, 0x88, 0x80, 0x01, 'K', 'E', 'S', 'T', 'R', 'O', 'V', 'A'};
    // The check byte is the XOR of everything after the first byte, which is not covered; here it
    // comes to 0x0A. The low half of the second byte, 8, counts the historical characters, so a
    // text of another length needs that byte changed too.
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

void Card::resetSession()
{
    // The session holds plain pointers into the file tree and owns none of the nodes. A fresh
    // session therefore has to be pointed at the root at once, since handlers use currentDf
    // without a null check.
    session_ = Session{};
    session_.currentDf = &state_.fs.mf();
}

void Card::changed()
{
    if (onChange)
        onChange(state_);
}

void Card::log(const Command &c, std::uint16_t s)
{
    if (!onLog)
        return;
    char line[128];
    // Records the length of the data but not its content, which for some instructions is a PIN. A
    // command without Le is shown with Le=0.
    std::snprintf(line, sizeof line, "%s%s P1P2=%02X%02X Lc=%zu Le=%zu SW=%04X", instructionName(c.ins),
                  (c.cla & 0x10) ? " (chained)" : "", c.p1, c.p2, c.data.size(), c.hasLe ? c.ne : 0, s);
    onLog(line);
}

Bytes Card::transmit(const Bytes &raw)
{
    auto parsed = parseCommand(raw);
    if (!parsed)
        return {0x67, 0x00};
    Command c = std::move(*parsed);
    // Just CLA 00 and 10 are accepted, the latter marking a chained part. This check comes before
    // the session is touched, so a refused class disturbs neither waiting data nor a chain.
    if ((c.cla & ~0x10) != 0) {
        log(c, sw::claNotSupported);
        return {0x6E, 0x00};
    }
    // Waiting response data survives only until the next command that is not GET RESPONSE, so a
    // later GET RESPONSE cannot pick up the remains of an older answer.
    if (c.ins != 0xC0)
        session_.pending.clear();

    // Command chaining: OpenSC splits data over 255 bytes into parts with CLA bit 0x10.
    if (c.cla & 0x10) {
        // A part with another instruction starts a new chain, and what the old one had gathered is
        // dropped.
        if (session_.chainIns != c.ins)
            session_.chain.clear();
        session_.chainIns = c.ins;
        std::uint16_t s = sw::ok;
        // The limit applies to the sum of all parts. Going over it discards the chain as a whole,
        // so the host has to begin again.
        if (session_.chain.size() + c.data.size() > maxChain) {
            session_.chain.clear();
            session_.chainIns = -1;
            s = sw::wrongLength;
        } else {
            session_.chain.insert(session_.chain.end(), c.data.begin(), c.data.end());
        }
        log(c, s);
        // Parts are only collected here; the handler runs once, on the final command without the
        // chaining bit.
        return {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    }
    // The final command supplies P1, P2 and Le, the chain just the leading data. A 257-byte
    // cryptogram sent as 255 and 2 bytes arrives at the handler in one piece. If the instruction
    // differs, the gathered data is thrown away unused.
    if (session_.chainIns == c.ins)
        c.data.insert(c.data.begin(), session_.chain.begin(), session_.chain.end());
    session_.chain.clear();
    session_.chainIns = -1;

    Response r = dispatch(c);
    return deliver(std::move(r), c);
}

Bytes Card::deliver(Response r, const Command &c)
{
    // More than the host asked for waits for GET RESPONSE (61xx).
    std::size_t ne = c.hasLe ? c.ne : (c.extended ? 65536 : 256);
    // GET RESPONSE is left out because it has already cut its own piece and set its own status.
    // For another command, 600 bytes with Le 256 send 256, keep 344 and answer 6100; the next GET
    // RESPONSE sends 256 and reports 6158 for the last 88.
    if (c.ins != 0xC0 && r.data.size() > ne) {
        session_.pending.assign(r.data.begin() + static_cast<long>(ne), r.data.end());
        r.data.resize(ne);
        r.sw = moreData(session_.pending.size());
    }
    log(c, r.sw);
    Bytes out = std::move(r.data);
    out.push_back(static_cast<std::uint8_t>(r.sw >> 8));
    out.push_back(static_cast<std::uint8_t>(r.sw));
    return out;
}

Response Card::dispatch(const Command &c)
{
    using Handler = Response (Card::*)(const Command &);
    static const std::map<std::uint8_t, Handler> handlers{
        {0xA4, &Card::select},
        {0xB0, &Card::readBinary},
        {0xD6, &Card::updateBinary},
        {0xE0, &Card::createFile},
        {0xE4, &Card::deleteFile},
        {0x20, &Card::verify},
        {0x24, &Card::changeReferenceData},
        {0x2C, &Card::resetRetryCounter},
        {0x22, &Card::manageSecurityEnvironment},
        {0x46, &Card::generateKeyPair},
        {0x2A, &Card::performSecurityOperation},
        {0x84, &Card::getChallenge},
        {0xC0, &Card::getResponse},
    };
    auto it = handlers.find(c.ins);
    if (it == handlers.end())
        return status(sw::insNotSupported);
    return (this->*(it->second))(c);
}

// Decides whether the session meets one access condition. A condition other than always and pin is
// refused, so a value unknown here denies access.
bool Card::satisfied(std::uint8_t condition) const
{
    if (condition == ac::always)
        return true;
    // Until the holder's PIN exists the card is being personalised and the PIN cannot be shown.
    if (condition == ac::pin)
        return !state_.pin.isSet() || session_.pinVerified;
    return false;
}

// Returns null for a reference that is neither PIN nor PUK; callers have to test for that before
// using the result.
Pin *Card::pinFor(std::uint8_t ref)
{
    if (ref == pinRef)
        return &state_.pin;
    if (ref == pukRef)
        return &state_.puk;
    return nullptr;
}

// ---- files

Response Card::selectNode(Node &node, const Command &c)
{
    // Selecting a directory clears the current file, while selecting a file makes its parent the
    // current directory, so the pair stays consistent.
    if (node.isDf) {
        session_.currentDf = &node;
        session_.currentEf = nullptr;
    } else {
        session_.currentDf = node.parent;
        session_.currentEf = &node;
    }
    // With both of these P2 bits set the host wants no file description, so the answer is the
    // status alone.
    if ((c.p2 & 0x0C) == 0x0C)
        return status(sw::ok);
    return Response{fcpOf(node), sw::ok};
}

Response Card::select(const Command &c)
{
    FileSystem &fs = state_.fs;
    Node *df = session_.currentDf;
    Node *target = nullptr;
    switch (c.p1) {
    case 0x04:
        // The applet is no node in the file tree. Selecting it goes to the root and returns
        // version and feature bytes in place of a file description, whatever P2 says.
        if (c.data == appletAid) {
            session_.currentDf = &fs.mf();
            session_.currentEf = nullptr;
            return Response{{apiMajor, apiMinor, featureSecureRandom}, sw::ok};
        }
        target = fs.findByName(c.data);
        break;
    case 0x00:
    case 0x01:
    case 0x02: {
        // Looks an identifier up from near to far: root, child of the current directory, the
        // directory itself, its parent, then its siblings. A child thus wins over a sibling with
        // the same identifier. No data at all means the root.
        if (c.data.empty())
            target = &fs.mf();
        else if (c.data.size() != 2)
            return status(sw::wrongData);
        else {
            std::uint16_t id = static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]);
            if (id == mfId)
                target = &fs.mf();
            else if ((target = df->child(id)) != nullptr) {
            } else if (df->fid == id)
                target = df;
            else if (df->parent && df->parent->fid == id)
                target = df->parent;
            else if (df->parent)
                target = df->parent->child(id);
        }
        break;
    }
    case 0x03:
        // At the root, which has no parent, this selects the root again.
        target = df->parent ? df->parent : &fs.mf();
        break;
    case 0x08:
        target = fs.walk(fs.mf(), c.data);
        break;
    case 0x09:
        target = fs.walk(*df, c.data);
        break;
    default:
        return status(sw::wrongP1P2);
    }
    if (!target)
        return status(sw::fileNotFound);
    return selectNode(*target, c);
}

Response Card::readBinary(const Command &c)
{
    if (c.p1 & 0x80)
        return status(sw::fileStructure); // no short file identifiers
    Node *ef = session_.currentEf;
    if (!ef)
        return status(sw::noCurrentEf);
    // Access is checked before the offset, so the size of a protected file cannot be found by
    // trying offsets.
    if (!satisfied(ef->condition(ac::read)))
        return status(sw::securityStatus);
    std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    // Reading exactly at the end is refused as well, so an empty file has no valid offset.
    if (offset >= ef->data.size())
        return status(sw::wrongOffset);
    std::size_t want = c.hasLe ? c.ne : 256;
    // For a file of 300 bytes, offset 256 and Le 256 this gives 44 bytes. The status is then 6282
    // because fewer came than were asked for; without an Le the same read ends in 9000.
    std::size_t n = std::min(want, ef->data.size() - offset);
    Response r{Bytes(ef->data.begin() + static_cast<long>(offset), ef->data.begin() + static_cast<long>(offset + n)),
               n < want && c.hasLe ? sw::endOfFile : sw::ok};
    return r;
}

Response Card::updateBinary(const Command &c)
{
    if (c.p1 & 0x80)
        return status(sw::fileStructure);
    Node *ef = session_.currentEf;
    if (!ef)
        return status(sw::noCurrentEf);
    if (!satisfied(ef->condition(ac::update)))
        return status(sw::securityStatus);
    if (c.data.empty())
        return status(sw::wrongLength);
    std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    std::size_t end = offset + c.data.size();
    // The top bit of P1 is excluded above, so the offset is at most 0x7FFF. One byte written there
    // ends at 0x8000 and is accepted, two bytes are not.
    if (end > maxFileSize)
        return status(sw::noSpace);
    // A file grows as far as it is written: OpenSC sizes some files after what they hold.
    if (end > ef->data.size())
        ef->data.resize(end, 0x00);
    // The resize has to come first, as the copy writes into existing bytes. Writing 4 bytes at
    // offset 20 of a 10-byte file makes it 24 long, with zeros from 10 to 19.
    std::copy(c.data.begin(), c.data.end(), ef->data.begin() + static_cast<long>(offset));
    changed();
    return status(sw::ok);
}

Response Card::createFile(const Command &c)
{
    Node &parent = *session_.currentDf;
    auto spec = nodeFromFcp(c.data);
    if (!spec)
        return status(sw::wrongData);
    if (spec->data.size() > maxFileSize)
        return status(sw::noSpace);
    // The right needed depends on what is being created, so the description has to be parsed
    // before access can be judged.
    if (!satisfied(parent.condition(spec->isDf ? ac::createDf : ac::createEf)))
        return status(sw::securityStatus);
    // Identifiers need to be unique only within one directory, apart from the root's own and FFFF,
    // which are refused everywhere.
    if (spec->fid == mfId || spec->fid == 0xFFFF || parent.child(spec->fid))
        return status(sw::fileExists);
    // Gives the directory its application name when the description has none, so that it can be
    // selected by name and deleteFile recognises it as the application.
    if (spec->isDf && spec->name.empty() && parent.parent == nullptr && spec->fid == 0x5015)
        spec->name = pkcs15Aid;
    Node &node = state_.fs.add(parent, std::make_unique<Node>(std::move(*spec)));
    changed();
    // Makes the new node current, so a write can follow directly. The description this returns is
    // dropped, since the answer to a creation is a bare status.
    selectNode(node, c);
    return status(sw::ok);
}

Response Card::deleteFile(const Command &c)
{
    Node *target = nullptr;
    // Two bytes name a child of the current directory. No data means whatever is selected: the
    // file if there is one, otherwise the directory.
    if (c.data.size() == 2)
        target = session_.currentDf->child(static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]));
    else if (c.data.empty())
        target = session_.currentEf ? session_.currentEf : session_.currentDf;
    else
        return status(sw::wrongLength);
    if (!target)
        return status(sw::fileNotFound);
    if (!target->parent)
        return status(sw::conditions); // the MF stays
    // Both sides have to agree: the directory to losing a child, and the node to being deleted.
    if (!satisfied(target->parent->condition(ac::deleteChild)) || !satisfied(target->condition(ac::deleteSelf)))
        return status(sw::securityStatus);
    // The PINs and keys belong to the PKCS#15 application: removing it returns the card blank
    // (OpenSC's isoApplet profile has no erase), and only the holder may do that.
    bool application = target->isDf && target->name == pkcs15Aid;
    if (application && !satisfied(ac::pin))
        return status(sw::securityStatus);
    // Parent and the application flag are read before remove, after which target must no longer be
    // used.
    Node *parent = target->parent;
    state_.fs.remove(*target);
    if (application) {
        state_.pin = Pin{};
        state_.puk = Pin{};
        state_.keys.clear();
        // The flags belong to PINs that are gone; left set, they would count as verified for the
        // next PINs on the card.
        session_.pinVerified = session_.pukVerified = false;
    }
    // The session may still point at the removed node, so it is moved to the parent, which
    // remains.
    session_.currentDf = parent;
    session_.currentEf = nullptr;
    changed();
    return status(sw::ok);
}

// ---- PINs

Response Card::wrongPin(Pin &pin)
{
    // Stops at 0, which is the blocked state. Going from 3 tries to 2 answers 63C2, going from 1
    // to 0 answers 6983.
    pin.tries = std::max(0, pin.tries - 1);
    // Identifies the PIN by address, so callers have to pass the object inside state_ and not a
    // copy. A wrong value also ends an earlier successful verification.
    if (&pin == &state_.pin)
        session_.pinVerified = false;
    else
        session_.pukVerified = false;
    changed(); // the counter is kept before the answer leaves the card
    return status(pin.tries == 0 ? sw::blocked : sw::triesLeft(pin.tries));
}

Response Card::verify(const Command &c)
{
    Pin *pin = pinFor(c.p2);
    bool &verified = c.p2 == pinRef ? session_.pinVerified : session_.pukVerified;
    if (!pin)
        return status(sw::refNotFound);
    // Logging out comes before the test for a set PIN, so it succeeds even on a card without one.
    if (c.p1 == 0xFF) { // log out
        verified = false;
        return status(sw::ok);
    }
    if (c.p1 != 0x00)
        return status(sw::wrongP1P2);
    if (!pin->isSet())
        return status(sw::refNotFound);
    if (c.data.empty()) { // status query
        if (pin->blocked())
            return status(sw::blocked);
        // Asking costs no try: it answers 9000 if already verified in this session, otherwise the
        // number of tries left.
        return status(verified ? sw::ok : sw::triesLeft(pin->tries));
    }
    // Tested before the comparison, so even the right value is refused once the tries are used up.
    if (pin->blocked())
        return status(sw::blocked);
    if (!pin->matches(c.data))
        return wrongPin(*pin);
    verified = true;
    // Restores the counter after a success, and reports a change only if it had dropped, so
    // ordinary logins do not store the state again.
    if (pin->tries != maxTries) {
        pin->tries = maxTries;
        changed();
    }
    return status(sw::ok);
}

Response Card::changeReferenceData(const Command &c)
{
    Pin *pin = pinFor(c.p2);
    if (!pin)
        return status(sw::refNotFound);
    bool &verified = c.p2 == pinRef ? session_.pinVerified : session_.pukVerified;
    Bytes fresh;
    if (c.p1 == 0x01) {
        // Setting without the old value: only while personalising, or the holder's verified PIN.
        if (pin->isSet() && !(c.p2 == pinRef && verified))
            return status(sw::conditions);
        fresh = stripPadding(c.data);
    } else if (c.p1 == 0x00) {
        if (!pin->isSet())
            return status(sw::refNotFound);
        if (pin->blocked())
            return status(sw::blocked);
        // The data holds the old and the new value one after the other. No result is treated as a
        // wrong old value and costs a try, like a failed VERIFY.
        auto next = newPinAfter(*pin, c.data);
        if (!next)
            return wrongPin(*pin);
        fresh = std::move(*next);
    } else {
        return status(sw::wrongP1P2);
    }
    // Checked after the old value, so a bad new length is answered without a try being taken and
    // with the stored PIN unchanged.
    if (!validPin(fresh))
        return status(sw::wrongLength);
    pin->value = std::move(fresh);
    pin->tries = maxTries;
    verified = true;
    changed();
    return status(sw::ok);
}

Response Card::resetRetryCounter(const Command &c)
{
    // Only the PIN can be unblocked; the PUK has no counterpart that would reset it.
    if (c.p2 != pinRef)
        return status(sw::refNotFound);
    Pin &pin = state_.pin, &puk = state_.puk;
    if (!pin.isSet() || !puk.isSet())
        return status(sw::refNotFound);
    Bytes fresh;
    switch (c.p1) {
    case 0x00: { // PUK || new PIN
        if (puk.blocked())
            return status(sw::blocked);
        auto next = newPinAfter(puk, c.data);
        if (!next)
            return wrongPin(puk);
        fresh = std::move(*next);
        break;
    }
    case 0x01: // PUK only
        if (puk.blocked())
            return status(sw::blocked);
        if (!puk.matches(c.data))
            return wrongPin(puk);
        break;
    case 0x02: // new PIN only, PUK verified before
    case 0x03:
        if (!session_.pukVerified)
            return status(sw::securityStatus);
        if (c.p1 == 0x02)
            fresh = stripPadding(c.data);
        break;
    default:
        return status(sw::wrongP1P2);
    }
    // Just the two forms that carry a new PIN need one of valid length. In the others fresh stays
    // empty, and the PIN keeps its value while its counter is restored.
    if ((c.p1 == 0x00 || c.p1 == 0x02) && !validPin(fresh))
        return status(sw::wrongLength);
    if (!fresh.empty())
        pin.value = std::move(fresh);
    // Both counters return to the maximum, since the PUK has been shown to be right on each path
    // that gets here.
    pin.tries = maxTries;
    puk.tries = maxTries;
    changed();
    return status(sw::ok);
}

// ---- keys

Response Card::manageSecurityEnvironment(const Command &c)
{
    if ((c.p1 & 0x0F) != 0x01)
        return status(sw::wrongP1P2); // only SET; stored environments are not offered
    if (c.p2 != 0x00 && c.p2 != 0xB6 && c.p2 != 0xB8)
        return status(sw::wrongP1P2);
    // -1 means the item was absent, which the key commands test for. Each call replaces the whole
    // environment, so nothing left out is carried over from an earlier one.
    int alg = -1, keyRef = -1;
    for (std::size_t i = 0; i < c.data.size();) {
        // The first test keeps the length byte from being read past the end, the second does the
        // same for the value it announces.
        if (i + 2 > c.data.size() || i + 2 + c.data[i + 1] > c.data.size())
            return status(sw::wrongData);
        std::uint8_t tag = c.data[i], len = c.data[i + 1];
        const std::uint8_t *v = &c.data[i + 2];
        switch (tag) {
        case 0x80:
            if (len != 1)
                return status(sw::wrongData);
            alg = v[0];
            break;
        case 0x83:
        case 0x84:
            if (len != 1)
                return status(sw::wrongData);
            keyRef = v[0];
            break;
        case 0x81:
            break; // a file reference: keys are no files here
        default:
            return status(sw::wrongData);
        }
        // Steps over tag, length and value. Data 80 01 F3 84 01 02 is read in two rounds, at 0 and
        // 3, and gives algorithm F3 and key reference 2.
        i += 2u + len;
    }
    if (alg == algEcdsa || alg == algEcGen)
        return status(sw::notSupported);
    if (alg != -1 && alg != algRsaPkcs1 && alg != algRsaGen2048)
        return status(sw::wrongData);
    if (keyRef > maxKeyRef)
        return status(sw::refNotFound);
    // Stored only after everything has been accepted, so a refused command leaves the previous
    // environment in force.
    session_.envTemplate = c.p2;
    session_.envAlgorithm = alg;
    session_.envKeyRef = keyRef;
    return status(sw::ok);
}

Response Card::generateKeyPair(const Command &c)
{
    if (c.p1 == 0x00)
        return status(sw::notSupported); // EC
    if (c.p1 != 0x42 || c.p2 != 0x00)
        return status(sw::wrongP1P2);
    // Generation needs its own algorithm value and an explicit key reference, so an environment
    // set up for signing cannot lead to a key being overwritten.
    if (session_.envAlgorithm != algRsaGen2048 || session_.envKeyRef < 0)
        return status(sw::conditions);
    if (!satisfied(ac::pin))
        return status(sw::securityStatus);
    Key key = generateRsa2048();
    if (!key)
        return status(sw::noDiagnosis);
    // The public part is taken before the key is moved into state_. If either step fails, a key
    // already stored under this reference stays as it was.
    Bytes pub = publicKeyTemplate(key.get());
    if (pub.empty())
        return status(sw::noDiagnosis);
    state_.keys[static_cast<std::uint8_t>(session_.envKeyRef)] = std::move(key);
    changed();
    return Response{pub, sw::ok};
}

Response Card::performSecurityOperation(const Command &c)
{
    bool sign = c.p1 == 0x9E && c.p2 == 0x9A, decipher = c.p1 == 0x80 && c.p2 == 0x86;
    if (!sign && !decipher)
        return status(sw::wrongP1P2);
    // The environment has to have been set for the same purpose: B6 for signing, B8 for
    // deciphering.
    if (session_.envTemplate != (sign ? 0xB6 : 0xB8))
        return status(sw::conditions);
    // No algorithm given is accepted as RSA with PKCS#1 padding, the only one used here; the value
    // for key generation is refused.
    if (session_.envAlgorithm != -1 && session_.envAlgorithm != algRsaPkcs1)
        return status(sw::conditions);
    if (!satisfied(ac::pin))
        return status(sw::securityStatus);
    auto key = state_.keys.find(static_cast<std::uint8_t>(session_.envKeyRef));
    // An absent reference of -1 becomes 255 in the lookup above, so the sign has to be tested here
    // as well.
    if (session_.envKeyRef < 0 || key == state_.keys.end())
        return status(sw::refNotFound);
    std::optional<Bytes> out;
    if (sign) {
        // PKCS#1 padding takes at least 11 bytes of the 256 in a 2048-bit block, which leaves 245
        // for the data.
        if (c.data.empty() || c.data.size() > 256 - 11)
            return status(sw::wrongLength);
        out = signPkcs1(key->second.get(), c.data);
    } else {
        // A padding indicator byte, then the cryptogram.
        if (c.data.size() != 257 || c.data[0] != 0x00)
            return status(sw::wrongLength);
        out = decryptPkcs1(key->second.get(), Bytes(c.data.begin() + 1, c.data.end()));
        // A failure here is put down to the cryptogram the host sent, hence wrong data, whereas a
        // failed signature falls through to the general error below.
        if (!out)
            return status(sw::wrongData);
    }
    if (!out)
        return status(sw::noDiagnosis);
    return Response{std::move(*out), sw::ok};
}

Response Card::getChallenge(const Command &c)
{
    // The length wanted is the only input, so Le is required. Le 00 in the short form means 256
    // and is accepted, in the extended form 65536 and is refused.
    if (!c.hasLe || c.ne > 256)
        return status(sw::wrongLength);
    Bytes out(c.ne);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return status(sw::noDiagnosis);
    return Response{out, sw::ok};
}

Response Card::getResponse(const Command &c)
{
    // Nothing waits unless the command just before left a remainder, because transmit clears it
    // for other instructions.
    if (session_.pending.empty())
        return status(sw::conditions);
    std::size_t n = std::min(c.hasLe ? c.ne : 256, session_.pending.size());
    Response r{Bytes(session_.pending.begin(), session_.pending.begin() + static_cast<long>(n)), sw::ok};
    // Sent bytes are removed at once, so repeated calls walk through the remainder until the
    // status becomes 9000.
    session_.pending.erase(session_.pending.begin(), session_.pending.begin() + static_cast<long>(n));
    if (!session_.pending.empty())
        r.sw = moreData(session_.pending.size());
    return r;
}

} // namespace cardemu
