/*
 * Turns a card's state into lines of text and back, and moves that text to and from disk.
 * serializeState writes a fixed first line, then both PINs, the keys and the file tree with
 * parents before their children; parseState depends on that last order, because it hangs each file
 * under a parent it has already read. Saving goes through a temporary file and a rename, so a
 * failed save leaves the previous file in place. The text carries PINs and private keys in plain
 * hex.
 */
#include "cardemu/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace cardemu {

namespace {
const char *const magic = "kestrova-cardemu-state 1";

// Fields are split at white space, so an empty value must still leave a mark, or the fields after
// it would move up by one. parseField turns the dash back into an empty value.
std::string hexOrDash(const Bytes &b) { return b.empty() ? "-" : toHex(b); }
bool parseField(const std::string &field, Bytes &out)
{
    if (field == "-") {
        out.clear();
        return true;
    }
    return fromHex(field, out);
}

void writeNode(std::ostringstream &out, const Node &n)
{
    // The root's id 3F00 is put in front of the path below it, the form parseState insists on.
    Bytes path{0x3F, 0x00};
    Bytes below = n.path();
    path.insert(path.end(), below.begin(), below.end());
    if (n.isDf)
        out << "df " << toHex(path) << ' ' << hexOrDash(n.sec) << ' ' << hexOrDash(n.name) << '\n';
    else
        out << "ef " << toHex(path) << ' ' << hexOrDash(n.sec) << ' ' << hexOrDash(n.data) << '\n';
    for (const auto &c : n.children)
        writeNode(out, *c);
}
} // namespace

// The result holds secrets, so the caller has to wipe it after use, as saveStateFile does.
std::string serializeState(const CardState &state)
{
    std::ostringstream out;
    out << magic << '\n';
    out << "pin 1 " << state.pin.tries << ' ' << hexOrDash(state.pin.value) << '\n';
    out << "pin 2 " << state.puk.tries << ' ' << hexOrDash(state.puk.value) << '\n';
    for (const auto &[ref, key] : state.keys) {
        Bytes der = keyToDer(key.get());
        // The cast makes ref print as a number; a byte-sized integer would be streamed as a
        // character.
        out << "key " << int(ref) << ' ' << toHex(der) << '\n';
        OPENSSL_cleanse(der.data(), der.size());
    }
    writeNode(out, state.fs.mf());
    return out.str();
}

std::optional<CardState> parseState(const std::string &text, std::string &error)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != magic) {
        error = "not a card state file";
        return std::nullopt;
    }
    CardState state;
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty())
            continue;
        std::istringstream fields(line);
        std::string kind, a, b, c;
        // Three fields are common to all kinds; pin, df and ef lines read a fourth in their own
        // branches.
        fields >> kind >> a >> b;
        bool ok = !fields.fail();
        if (ok && kind == "pin") {
            fields >> c;
            Pin *pin = a == "1" ? &state.pin : a == "2" ? &state.puk : nullptr;
            ok = !fields.fail() && pin && parseField(c, pin->value);
            if (ok) {
                pin->tries = std::atoi(b.c_str());
                ok = pin->tries >= 0 && pin->tries <= maxTries;
            }
        } else if (ok && kind == "key") {
            Bytes der;
            int ref = std::atoi(a.c_str());
            // The range is checked on the int, before ref is narrowed to a byte. A later line with
            // the same ref replaces the earlier key.
            ok = ref >= 0 && ref <= maxKeyRef && fromHex(b, der);
            Key key = ok ? keyFromDer(der) : Key();
            // The DER bytes are wiped whether or not they made a key.
            OPENSSL_cleanse(der.data(), der.size());
            ok = ok && key;
            if (ok)
                state.keys[static_cast<std::uint8_t>(ref)] = std::move(key);
        } else if (ok && (kind == "df" || kind == "ef")) {
            fields >> c;
            Bytes path, sec, value;
            // A path is 3F00 followed by whole two-byte ids, and sec is either absent or exactly 8
            // bytes.
            ok = !fields.fail() && fromHex(a, path) && parseField(b, sec) && parseField(c, value)
                 && path.size() >= 2 && path.size() % 2 == 0 && path[0] == 0x3F && path[1] == 0x00
                 && (sec.empty() || sec.size() == 8);
            if (ok && path.size() == 2) {
                // A fresh CardState already has its root, so the root's line only fills in sec and
                // name, and it has to be a df.
                ok = kind == "df";
                state.fs.mf().sec = sec;
                state.fs.mf().name = value;
            } else if (ok) {
                Node *parent = state.fs.walk(state.fs.mf(), Bytes(path.begin(), path.end() - 2));
                auto node = std::make_unique<Node>();
                // For the path 3F 00 50 15 44 01 the parent is looked up by 3F 00 50 15 and fid
                // becomes 0x4401.
                node->fid = static_cast<std::uint16_t>(path[path.size() - 2] << 8 | path.back());
                node->isDf = kind == "df";
                node->sec = sec;
                (node->isDf ? node->name : node->data) = value;
                // A file whose parent has not been read yet, whose parent is an ef, or whose id is
                // already taken there makes the line bad.
                ok = parent && parent->isDf && !parent->child(node->fid);
                if (ok)
                    state.fs.add(*parent, std::move(node));
            }
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad line " + std::to_string(lineNo);
            return std::nullopt;
        }
    }
    return state;
}

bool saveStateFile(const std::string &path, const CardState &state, std::string &error)
{
    std::string text = serializeState(state);
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open counts only when the file is created and is cut by the umask; fchmod
    // also narrows a leftover file of the same name.
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // Kept now because the close below may change errno.
    int saved = errno;
    if (fd >= 0)
        ::close(fd);
    OPENSSL_cleanse(text.data(), text.size());
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    // If ok is still true, the rename was what failed and errno is its own. It is read before
    // unlink can overwrite it.
    saved = ok ? errno : saved;
    ::unlink(tmp.c_str());
    error = tmp + ": " + std::strerror(saved);
    return false;
}

std::optional<CardState> loadStateFile(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return CardState{};
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    auto state = parseState(s, error);
    OPENSSL_cleanse(s.data(), s.size());
    if (!state)
        error = path + ": " + error;
    return state;
}

} // namespace cardemu
