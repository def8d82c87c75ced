#include "platform/registry/registry.h"

#include "platform/files.h"
#include "platform/memory.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const QString kHiveSubdir = QStringLiteral("kestrova/registry");
const QString kFileSuffix = QStringLiteral(".json");
constexpr char kSeparator = '\\';

QString qs(const std::string& s) { return QString::fromStdString(s); }

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Orders names without regard to case and breaks ties by case, so "A" comes before "a" and two
// different spellings never compare as equal.
bool lessName(const QString& a, const QString& b)
{
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

// Empty names vanish, so leading, trailing and doubled separators do not matter: "\A\\B\" gives
// {"A", "B"}. An empty path gives no names, which stands for the root itself.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == kSeparator) {
            if (!part.empty())
                parts.push_back(std::move(part));
            // The string may have been moved from, which leaves its content unspecified, so it is
            // emptied before the next name is gathered.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

// The key path inside a file: the names after the first two.
QString innerPath(const std::vector<std::string>& parts)
{
    // {"SOFTWARE", "Personal", "4.10.2", "Recent"} gives "4.10.2\Recent"; two names give "", the
    // file's own key.
    QString inner;
    for (size_t i = 2; i < parts.size(); ++i) {
        if (!inner.isEmpty())
            inner += QLatin1Char(kSeparator);
        inner += qs(parts[i]);
    }
    return inner;
}

// An entry of `dir` whose name matches `name` without regard to case, or "".
QString findEntry(const QString& dir, const QString& name, QDir::Filters filter)
{
    // Hidden entries are listed too, so that a name beginning with a dot is found. A directory
    // that does not exist lists nothing and gives "". When entries differ in case alone, the first
    // one listed wins.
    const QStringList entries = QDir(dir).entryList(filter | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& entry : entries)
        if (sameName(entry, name))
            return entry;
    return {};
}

// Path of the directory for the first name in one hive, or "" when it does not exist.
QString findTopDir(const QString& hive, const std::string& top)
{
    const QString entry = findEntry(hive, qs(top), QDir::Dirs);
    return entry.isEmpty() ? QString() : hive + QLatin1Char('/') + entry;
}

// Path of the file for the first two names in one hive, or "" when it does not exist.
QString findFile(const QString& hive, const std::vector<std::string>& parts)
{
    const QString dir = findTopDir(hive, parts[0]);
    if (dir.isEmpty())
        return {};
    const QString entry = findEntry(dir, qs(parts[1]) + kFileSuffix, QDir::Files);
    return entry.isEmpty() ? QString() : dir + QLatin1Char('/') + entry;
}

bool isNumber(const QJsonValue& v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range is tested before the cast, because converting a double outside it to uint32_t is
    // undefined. The round trip then rejects fractions: 1.5 becomes 1 and no longer compares
    // equal.
    return d >= 0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<uint32_t>(d));
}

// Reads and checks one hive file; `opened` receives the status of the file read. A hive file
// is a regular file of the user or root: a link, or another user's file, planted under its
// name is neither read nor written over.
int32_t loadFile(const QString& path, QJsonObject& keys, struct stat* opened = nullptr)
{
    std::string why;
    const int fd = openChecked(QFile::encodeName(path).toStdString(), O_RDONLY, FileDemand{.rootMayOwn = true}, why);
    if (fd < 0)
        return errno == ENOENT ? RegistryNotFound : RegistryAccessDenied;
    // The user's file may hold a password an earlier version kept in it: no copy is left behind.
    std::string bytes;
    const bool read = readRest(fd, bytes) && (!opened || ::fstat(fd, opened) == 0);
    ::close(fd);
    if (!read) {
        wipe(bytes);
        return RegistryAccessDenied;
    }
    QJsonParseError error;
    QByteArray json = QByteArray::fromStdString(bytes);
    wipe(bytes);
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    wipe(json);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return RegistryInvalidData;
    keys = doc.object();
    for (auto key = keys.begin(); key != keys.end(); ++key) {
        if (!key.value().isObject())
            return RegistryInvalidData;
        const QJsonObject values = key.value().toObject();
        for (auto value = values.begin(); value != values.end(); ++value)
            if (!value.value().isString() && !isNumber(value.value()))
                return RegistryInvalidData;
    }
    return RegistrySuccess;
}

// Whether `inner` exists in `keys`, stored itself or as the parent of a stored key;
// `stored` receives the name to store its values under.
bool keyExists(const QJsonObject& keys, const QString& inner, QString* stored = nullptr)
{
    if (inner.isEmpty()) {
        if (stored)
            *stored = QString();
        return true;
    }
    // The separator at the end keeps "Personal" from matching "Personal2\X".
    const QString prefix = inner + QLatin1Char(kSeparator);
    bool exists = false;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (sameName(it.key(), inner)) {
            if (stored)
                *stored = it.key();
            return true;
        }
        // A sub key proves that the parent exists, but the search goes on, since an entry for the
        // key itself may still follow and `stored` needs its spelling.
        if (it.key().startsWith(prefix, Qt::CaseInsensitive))
            exists = true;
    }
    if (stored)
        *stored = inner;
    return exists;
}

// The key's values; empty when the key is only implied by a sub key.
QJsonObject keyValues(const QJsonObject& keys, const QString& inner)
{
    for (auto it = keys.begin(); it != keys.end(); ++it)
        if (sameName(it.key(), inner))
            return it.value().toObject();
    return {};
}

// Locates the file of a key of two or more names: the first hive holding one that can be
// read. One that is refused or not of the form is passed over for the hives after it; its
// status is the result when none of them holds one either.
int32_t loadKeyFile(RegistryRoot root, const std::vector<std::string>& parts, QJsonObject& keys)
{
    int32_t status = RegistryNotFound;
    for (const std::string& hive : registryHiveDirectories(root)) {
        const QString path = findFile(qs(hive), parts);
        if (path.isEmpty())
            continue;
        QJsonObject found;
        const int32_t loaded = loadFile(path, found);
        if (loaded == RegistrySuccess) {
            keys = found;
            return loaded;
        }
        if (status == RegistryNotFound)
            status = loaded;
    }
    return status;
}

// The keys as the text of a hive file, indented as Qt writes JSON. Built in room had at once,
// each value's passing copies wiped: a value may be a password an earlier version kept, and a
// growing buffer would leave copies of it in freed memory.
std::string hiveText(const QJsonObject& keys)
{
    std::string text;
    std::size_t needed = 0;
    bool counting = true; // run twice: first to count, then to write
    const auto add = [&](const char* bytes, std::size_t size) {
        if (counting)
            needed += size;
        else
            text.append(bytes, size);
    };
    const auto put = [&](const char* literal) { add(literal, std::strlen(literal)); };
    const auto quoted = [&](QString value) {
        QByteArray utf8 = value.toUtf8();
        wipe(value);
        put("\"");
        for (const char c : utf8) {
            if (c == '"' || c == '\\') {
                const char escaped[2] = {'\\', c};
                add(escaped, 2);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                add(escaped, 6);
            } else {
                add(&c, 1);
            }
        }
        put("\"");
        wipe(utf8);
    };
    const auto write = [&] {
        put("{\n");
        for (auto key = keys.begin(); key != keys.end(); ++key) {
            put("    ");
            quoted(key.key());
            put(": {\n");
            const QJsonObject values = key.value().toObject();
            for (auto value = values.begin(); value != values.end(); ++value) {
                put("        ");
                quoted(value.key());
                put(": ");
                if (value.value().isString()) {
                    quoted(value.value().toString());
                } else {
                    const std::string number = std::to_string(static_cast<uint32_t>(value.value().toDouble()));
                    add(number.data(), number.size());
                }
                put(std::next(value) == values.end() ? "\n" : ",\n");
            }
            put(std::next(key) == keys.end() ? "    }\n" : "    },\n");
        }
        put("}\n");
    };
    write();
    counting = false;
    text.reserve(needed + 1);
    write();
    return text;
}

// One locked read-modify-write of the current user's file for `parts`; `change` returns
// false when it left the keys as they were. With `ownerOnly` the file is left readable by the
// user alone (0600), written anew when it was not.
int32_t modifyKeyFile(RegistryRoot root, const std::vector<std::string>& parts,
                      const std::function<bool(QJsonObject&)>& change, bool ownerOnly = false)
{
    if (root != RegistryRoot::CurrentUser)
        return RegistryAccessDenied;
    const QString hive = qs(registryHiveDirectories(root).front());
    QString dir = findTopDir(hive, parts[0]);
    if (dir.isEmpty()) {
        dir = hive + QLatin1Char('/') + qs(parts[0]);
        if (!QDir().mkpath(dir))
            return RegistryAccessDenied;
    }
    QString name = findEntry(dir, qs(parts[1]) + kFileSuffix, QDir::Files);
    if (name.isEmpty())
        name = qs(parts[1]) + kFileSuffix;
    const QString path = dir + QLatin1Char('/') + name;

    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.lock())
        return RegistryAccessDenied;
    QJsonObject keys;
    struct stat previous {};
    const std::string file = QFile::encodeName(path).toStdString();
    const int32_t status = loadFile(path, keys, &previous);
    struct stat there {};
    if (status == RegistrySuccess) {
        if (!change(keys) && !(ownerOnly && (previous.st_mode & 077)))
            return RegistrySuccess;
    } else if (status == RegistryNotFound && ::lstat(file.c_str(), &there) != 0 && errno == ENOENT) {
        change(keys);
    } else {
        return status; // never replace what cannot be read
    }
    if (ownerOnly) {
        if (status != RegistrySuccess)
            previous = {};
        previous.st_mode = (previous.st_mode & ~07777) | 0600;
    }
    std::string data = hiveText(keys);
    std::string error;
    const bool replaced = replaceFile(file, data, status == RegistrySuccess || ownerOnly ? &previous : nullptr, error);
    wipe(data);
    return replaced ? RegistrySuccess : RegistryAccessDenied;
}

QString baseDir(const char* variable, const QString& fallback)
{
    const QString value = QFile::decodeName(qgetenv(variable));
    return QDir::isAbsolutePath(value) ? value : fallback;
}

} // namespace

std::vector<std::string> registryHiveDirectories(RegistryRoot root)
{
    std::vector<std::string> dirs;
    // CurrentUser gives exactly one directory and LocalMachine at least one, so callers may use
    // front() without a check.
    if (root == RegistryRoot::CurrentUser) {
        const QString config = baseDir("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
        dirs.push_back((config + QLatin1Char('/') + kHiveSubdir).toStdString());
        return dirs;
    }
    const QStringList list = QFile::decodeName(qgetenv("XDG_CONFIG_DIRS")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& dir : list)
        if (QDir::isAbsolutePath(dir))
            dirs.push_back((dir + QLatin1Char('/') + kHiveSubdir).toStdString());
    if (dirs.empty())
        dirs.push_back("/etc/xdg/" + kHiveSubdir.toStdString());
    return dirs;
}

std::string RegistryValue::data() const
{
    if (type == Text)
        return text + '\0';
    // The shifts fix the byte order on any machine: 0x12345678 gives 78 56 34 12.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((number >> (8 * i)) & 0xff);
    return bytes;
}

int32_t RegistryKey::open(RegistryRoot root, const std::string& path)
{
    // A failed open leaves the key closed, even if it was open before.
    open_ = false;
    std::vector<std::string> parts = splitPath(path);
    // Only the first two names reach the file system; later ones are plain text inside the JSON
    // object and need no such check.
    for (size_t i = 0; i < parts.size() && i < 2; ++i)
        if (!isKeyName(parts[i]))
            return RegistryInvalidName;
    int32_t status = RegistryNotFound;
    if (parts.empty()) {
        status = RegistrySuccess;
    } else if (parts.size() == 1) {
        for (const std::string& hive : registryHiveDirectories(root))
            if (!findTopDir(qs(hive), parts[0]).isEmpty())
                status = RegistrySuccess;
    } else {
        QJsonObject keys;
        status = loadKeyFile(root, parts, keys);
        if (status == RegistrySuccess && !keyExists(keys, innerPath(parts)))
            status = RegistryNotFound;
    }
    if (status == RegistrySuccess) {
        root_ = root;
        parts_ = std::move(parts);
        open_ = true;
    }
    return status;
}

int32_t RegistryKey::create(RegistryRoot root, const std::string& path)
{
    open_ = false;
    if (root != RegistryRoot::CurrentUser)
        return RegistryAccessDenied;
    std::vector<std::string> parts = splitPath(path);
    for (size_t i = 0; i < parts.size() && i < 2; ++i)
        if (!isKeyName(parts[i]))
            return RegistryInvalidName;
    int32_t status = RegistrySuccess;
    if (parts.size() == 1) {
        const QString hive = qs(registryHiveDirectories(root).front());
        if (findTopDir(hive, parts[0]).isEmpty() && !QDir().mkpath(hive + QLatin1Char('/') + qs(parts[0])))
            status = RegistryAccessDenied;
    } else if (parts.size() >= 2) {
        const QString inner = innerPath(parts);
        status = modifyKeyFile(root, parts, [&inner](QJsonObject& keys) {
            if (keyExists(keys, inner))
                return false;
            // Only the full inner path is stored. Creating "A\B" makes "A" exist as well, through
            // the prefix test in keyExists.
            keys.insert(inner, QJsonObject());
            return true;
        });
    }
    if (status == RegistrySuccess) {
        root_ = root;
        parts_ = std::move(parts);
        open_ = true;
    }
    return status;
}

int32_t RegistryKey::queryValue(const std::string& name, RegistryValue& value) const
{
    if (!open_)
        return RegistryAccessDenied;
    if (parts_.size() < 2)
        return RegistryNotFound;
    QJsonObject keys;
    if (const int32_t status = loadKeyFile(root_, parts_, keys); status != RegistrySuccess)
        return status;
    const QString inner = innerPath(parts_);
    if (!keyExists(keys, inner))
        return RegistryNotFound;
    const QJsonObject values = keyValues(keys, inner);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!sameName(it.key(), qs(name)))
            continue;
        if (it.value().isString()) {
            // The text may be a password: its passing copies are wiped.
            QString text = it.value().toString();
            QByteArray utf8 = text.toUtf8();
            wipe(text);
            wipe(value.text);
            value = RegistryValue::fromText(std::string(utf8.constData(), std::size_t(utf8.size())));
            wipe(utf8);
        } else
            value = RegistryValue::fromNumber(static_cast<uint32_t>(it.value().toDouble()));
        return RegistrySuccess;
            value = RegistryValue::fromNumber(static_cast<uint32_t>(it.value().toDouble()));
        return RegistrySuccess;
    }
    return RegistryNotFound;
}

int32_t RegistryKey::setValue(const std::string& name, const RegistryValue& value)
{
    if (!open_)
        return RegistryAccessDenied;
    if (parts_.size() < 2)
        return RegistryAccessDenied;
    const QString inner = innerPath(parts_);
    const QJsonValue json = value.type == RegistryValue::Text ? QJsonValue(qs(value.text))
                                                              : QJsonValue(static_cast<double>(value.number));
    return modifyKeyFile(root_, parts_, [&](QJsonObject& keys) {
        QString stored;
        // The result is not needed: a key that has gone since it was opened is stored again,
        // together with the new value.
        keyExists(keys, inner, &stored);
        QJsonObject values = keyValues(keys, inner);
        // An existing spelling of the value name is taken over, because inserting "size" beside
        // "Size" would leave two entries that sameName treats as one.
        QString valueName = qs(name);
        for (auto it = values.begin(); it != values.end(); ++it)
            if (sameName(it.key(), valueName))
                valueName = it.key();
        values.insert(valueName, json);
        keys.insert(stored, values);
        return true;
    });
}

int32_t RegistryKey::deleteValue(const std::string& name)
{
    if (!open_)
        return RegistryAccessDenied;
    if (parts_.size() < 2)
        return RegistryNotFound;
    const QString inner = innerPath(parts_);
    // modifyKeyFile also reports success when nothing was changed, so the callback has to pass its
    // finding out through this flag.
    bool found = false;
    const int32_t status = modifyKeyFile(root_, parts_, [&](QJsonObject& keys) {
        QString stored;
        if (!keyExists(keys, inner, &stored))
            return false;
        QJsonObject values = keyValues(keys, inner);
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (sameName(it.key(), qs(name))) {
                values.erase(it);
                found = true;
                break;
            }
        }
        // `values` is a copy, so it has to be put back. The key stays even when its last value is
        // gone.
        if (found)
            keys.insert(stored, values);
        return found;
    });
    return status == RegistrySuccess && !found ? RegistryNotFound : status;
}

int32_t RegistryKey::keepToOwner()
{
    if (!open_)
        return RegistryAccessDenied;
    if (parts_.size() < 2)
        return RegistryNotFound;
    return modifyKeyFile(root_, parts_, [](QJsonObject&) { return false; }, true);
}

int32_t RegistryKey::subKeyNames(std::vector<std::string>& names) const
{
    names.clear();
    if (!open_)
        return RegistryAccessDenied;
    QStringList found;
    auto add = [&found](const QString& name) {
        for (const QString& have : found)
            if (sameName(have, name))
                return;
        found << name;
    };
    if (parts_.size() < 2) {
        for (const std::string& hive : registryHiveDirectories(root_)) {
            if (parts_.empty()) {
                for (const QString& dir : QDir(qs(hive)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                    add(dir);
                continue;
            }
            const QString dir = findTopDir(qs(hive), parts_[0]);
            if (dir.isEmpty())
                continue;
            for (const QString& file : QDir(dir).entryList(QDir::Files)) {
                if (file.endsWith(kFileSuffix) && file.size() > kFileSuffix.size())
                    add(file.chopped(kFileSuffix.size()));
            }
        }
    } else {
        QJsonObject keys;
        if (const int32_t status = loadKeyFile(root_, parts_, keys); status != RegistrySuccess)
            return status;
        const QString inner = innerPath(parts_);
        const QString prefix = inner.isEmpty() ? QString() : inner + QLatin1Char(kSeparator);
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (it.key().isEmpty() || !it.key().startsWith(prefix, Qt::CaseInsensitive))
                continue;
            // For the inner key "A", the entry "A\B\C" leaves "B\C" and so the child "B"; "A\B\D"
            // gives "B" again, which add() drops.
            const QString rest = it.key().mid(prefix.size());
            const QString child = rest.section(QLatin1Char(kSeparator), 0, 0, QString::SectionSkipEmpty);
            if (!child.isEmpty())
                add(child);
        }
    }
    std::sort(found.begin(), found.end(), lessName);
    for (const QString& name : found)
        names.push_back(name.toStdString());
    return RegistrySuccess;
}

bool queryUserThenMachine(const std::string& keyPath, const std::string& name, RegistryValue::Type type,
                          RegistryValue& value)
{
    // A user value of another type counts as absent, and the machine is asked next. Such a value
    // may still end up in `value`, which is meaningful only when the result is true.
    for (const RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
        RegistryKey key;
        if (key.open(root, keyPath) == RegistrySuccess && key.queryValue(name, value) == RegistrySuccess
            && value.type == type)
            return true;
    }
    return false;
}

bool isKeyName(const std::string& name)
{
    // A zero byte would cut the name short in system calls, which take zero-terminated paths.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
           && name.find('\0') == std::string::npos;
}

} // namespace platform
