/*
 * Gives a test program a D-Bus session bus and a Secret Service of its own, so that its secrets
 * stay out of the desktop's keyring. PrivateBus starts the daemon and reads its address;
 * PrivateSecretStore starts the keyring on that bus and, once the keyring owns the service name,
 * writes its pid to a marker file beside the socket. The checks go from DBUS_SESSION_BUS_ADDRESS
 * to the socket's folder, and compare the pid in the marker with the owner of the name.
 * useSharedStore starts one store for the program, or takes the one inherited through the
 * environment.
 */
#include "support/privatebus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace testutil {

namespace {

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
// Beside the bus's socket: the pid of the keyring that serves it.
const char* const kStoreMarker = "secret-store";
// Besides the two starts, this limits the blocking Secret Service calls in lock and clear.
const int kStartMs = 20000;

// The socket file of a "unix:path=..." address; empty for any other kind of address.
fs::path socketOf(const QString& address)
{
    const QString prefix = QStringLiteral("unix:path=");
    if (!address.startsWith(prefix))
        return {};
    // Cuts off further keys of the address: "unix:path=/tmp/x/bus,guid=12" gives "/tmp/x/bus".
    return address.mid(prefix.size()).section(QLatin1Char(','), 0, 0).toStdString();
}

// The pid of the process that owns `name` on `bus`; 0 when none does.
qint64 ownerPid(QDBusConnection& bus, const QString& name)
{
    const QDBusReply<uint> pid = bus.interface()->servicePid(name);
    return pid.isValid() ? pid.value() : 0;
}

} // namespace

PrivateBus::PrivateBus()
{
    // Qt keeps its connections by name, so a second bus in the same process needs another name or
    // it would get the first one's connection.
    static std::atomic<int> count{0};
    name_ = QStringLiteral("kestrova-test-bus-%1").arg(++count);
    const fs::path config = dir() / "bus.conf";
    // Listens on a socket in its own directory, so that the address tells whose bus it is.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // The configuration is complete by now, since the temporary stream above closed at the end of
    // its statement. With --nofork the daemon stays this process's child, so that stop() reaches
    // it.
    if (!daemon_.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                        QStringLiteral("--nofork"), QStringLiteral("--print-address")})) {
        error_ = daemon_.end().problem;
        return;
    }
    // An empty line means that the time ran out or that the daemon ended without printing; its
    // error output tells which.
    const std::string line = daemon_.readLine(kStartMs);
    if (line.empty()) {
        error_ = "dbus-daemon printed no address within " + std::to_string(kStartMs / 1000) + " s: "
            + daemon_.errorOutput();
        return;
    }
    address_ = QString::fromStdString(line).trimmed();
    connection_ = QDBusConnection::connectToBus(address_, name_);
    if (!connection_.isConnected())
        error_ = "could not connect to the private bus " + address_.toStdString() + ": "
            + connection_.lastError().message().toStdString();
}

PrivateBus::~PrivateBus()
{
    // Takes the name out of Qt's list; connection_ still holds its reference until the members are
    // destroyed. dir_ is declared first and so goes last, after the daemon that listens in it.
    QDBusConnection::disconnectFromBus(name_);
    daemon_.stop();
}

PrivateSecretStore::PrivateSecretStore()
{
    if (!bus_.ready()) {
        error_ = bus_.error();
        return;
    }
    const fs::path home = bus_.dir() / "home";
    const fs::path runtime = bus_.dir() / "run";
    fs::create_directories(home / "data");
    fs::create_directories(runtime);
    // The XDG rules want a runtime directory that its owner alone can enter, whatever the umask
    // left here.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // Starts from the inherited environment, so that PATH and the like remain, and then replaces
    // what would lead to the user's own session.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Its files, its control socket and its bus are all the test's; no display to prompt on.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address());
    ProgramOptions options;
    options.environment = environment;
    options.channels = QProcess::ForwardedErrorChannel;
    // The password of the new login keyring, which --unlock reads from standard input.
    options.input = "kestrova-test";
    // In the foreground the keyring remains the process that was started, which the comparison of
    // its pid with the owner's below relies on.
    if (!keyring_.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")},
                        options)) {
        error_ = keyring_.end().problem;
        return;
    }
    QDBusConnection& bus = bus_.connection();
    // The wait also ends when the keyring dies, so a failed start need not take the full 20 s. The
    // owner is then compared with our child's pid: that some process has the name is not enough.
    if (!QTest::qWaitFor([&] { return ownerPid(bus, kSecretsName) != 0 || !keyring_.running(); }, kStartMs)
        || ownerPid(bus, kSecretsName) != keyring_.pid()) {
        error_ = "gnome-keyring-daemon did not take " + kSecretsName.toStdString() + " on the private bus within "
            + std::to_string(kStartMs / 1000) + " s";
        return;
    }
    // Written last, so the marker appears only after the keyring has taken the name. A store that
    // failed to start leaves none, and the checks refuse its bus.
    std::ofstream(bus_.dir() / kStoreMarker) << keyring_.pid() << '\n';
}

PrivateSecretStore::~PrivateSecretStore()
{
    stop();
}

void PrivateSecretStore::stop()
{
    // The marker goes before the keyring does, so that it does not vouch for a keyring already
    // stopped. The error code keeps remove from throwing in the destructor; after a failed start
    // there is simply no marker to remove.
    std::error_code ignored;
    fs::remove(bus_.dir() / kStoreMarker, ignored);
    keyring_.stop();
}

bool PrivateSecretStore::lock(std::string& error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kSecretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
    const QDBusMessage reply = bus_.connection().call(call, QDBus::Block, kStartMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error = "the keyring did not lock: " + reply.errorMessage().toStdString();
        return false;
    }
    return true;
}

bool PrivateSecretStore::clear(std::string& error)
{
    QDBusMessage search = QDBusMessage::createMethodCall(kSecretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    // The service expects a map of string to string. A QVariantMap would be sent as string to
    // variant, a different D-Bus signature, so the map is built by hand.
    QDBusArgument attributes;
    attributes.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    attributes.beginMapEntry();
    attributes << QStringLiteral("server") << QStringLiteral("Kestrova");
    attributes.endMapEntry();
    attributes.endMap();
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = bus_.connection().call(search, QDBus::Block, kStartMs);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().isEmpty()) {
        error = "the keyring did not search its secrets: " + found.errorMessage().toStdString();
        return false;
    }
    // SearchItems answers with two lists, the unlocked items and then the locked ones. Only the
    // first is gone through, so items of a locked collection stay. The first deletion that fails
    // ends the loop and leaves the rest.
    for (const QDBusObjectPath& item : qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0))) {
        const QDBusMessage deleted = bus_.connection().call(
            QDBusMessage::createMethodCall(kSecretsName, item.path(), QStringLiteral("org.freedesktop.Secret.Item"),
                                           QStringLiteral("Delete")),
            QDBus::Block, kStartMs);
        if (deleted.type() != QDBusMessage::ReplyMessage) {
            error = "the keyring did not delete " + item.path().toStdString() + ": " + deleted.errorMessage().toStdString();
            return false;
        }
    }
    return true;
}

namespace {

// Whether DBUS_SESSION_BUS_ADDRESS leads to a PrivateSecretStore's bus whose Secret Service is
// that store's keyring; false, with the reason, when secrets would go anywhere else.
bool onPrivateSecretStore(std::string* whyNot)
{
    // Comes first because it needs no connection, and because its success means that the variable
    // is set, so getenv below does not give null.
    if (!onPrivateBus(whyNot))
        return false;
    const QString address = QString::fromUtf8(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    qint64 keyringPid = 0;
    // A marker that is missing or holds no number leaves 0 here, which is refused below.
    std::ifstream(socketOf(address).parent_path() / kStoreMarker) >> keyringPid;
    static std::atomic<int> count{0};
    const QString name = QStringLiteral("kestrova-test-check-%1").arg(++count);
    qint64 owner = 0;
    {
        // The inner scope drops this reference before disconnectFromBus, so that the connection
        // really closes there.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        owner = bus.isConnected() ? ownerPid(bus, kSecretsName) : 0;
    }
    QDBusConnection::disconnectFromBus(name);
    // Without the test for 0, an unreadable marker and a name without an owner would match as 0
    // and 0.
    if (keyringPid != 0 && owner == keyringPid)
        return true;
    if (whyNot)
        *whyNot = "the Secret Service on the session bus \"" + address.toStdString()
            + "\" is not the private keyring of the tests; refusing to touch it";
    return false;
}

// This test program's store. Only the process that started it stops it: a death test's
// forked child leaves it to its parent (and keeps it reachable, so it is no leak).
PrivateSecretStore* sharedStore = nullptr;
pid_t sharedOwner = 0;

// Starts the store at the first call, unless this program was started by one that has a
// store (a death test's or a child run's program), which it then uses.
bool useSharedStore(std::string& whyNot)
{
    // The start is tried once per program. A failure is kept in error and given again to later
    // callers, who do not wait for another start.
    static bool tried = false;
    static std::string error;
    if (!tried) {
        tried = true;
        // An inherited address with a marker beside its socket means that a parent's store is in
        // use; sharedStore then stays null, and this program neither stops nor clears that store.
        if (!onPrivateBus(nullptr)) {
            sharedStore = new PrivateSecretStore;
            sharedOwner = getpid();
            if (sharedStore->ready())
                setenv("DBUS_SESSION_BUS_ADDRESS", sharedStore->address().toUtf8().constData(), 1);
            else
                error = sharedStore->error();
            // Stopped while the application still runs.
            qAddPostRoutine([] {
                if (sharedOwner == getpid()) {
                    delete sharedStore;
                    sharedStore = nullptr;
                }
            });
        }
    }
    whyNot = error;
    // Checked every time: nothing since may have pointed this program at another bus.
    return whyNot.empty() && onPrivateSecretStore(&whyNot);
}

} // namespace

// For "unix:path=/tmp/x/bus" it looks for /tmp/x/secret-store. Other kinds of address give an
// empty path and are refused, and a file system error counts as no marker. whyNot may be null.
bool onPrivateBus(std::string* whyNot)
{
    const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const QString address = QString::fromUtf8(value ? value : "");
    const fs::path socket = socketOf(address);
    std::error_code ec;
    if (!socket.empty() && fs::exists(socket.parent_path() / kStoreMarker, ec))
        return true;
    if (whyNot)
        *whyNot = "the session bus \"" + address.toStdString()
            + "\" is not a private one of the tests; refusing to touch its secret store";
    return false;
}

// The skip and the assertion return from this function alone, so a caller must look at the test's
// state before it goes on, as USE_PRIVATE_SECRET_STORE does.
void usePrivateSecretStore()
{
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            GTEST_SKIP() << program << " is not installed; the secret store tests need it (scripts/setup)";
    std::string whyNot;
    ASSERT_TRUE(useSharedStore(whyNot)) << whyNot;
}

bool clearPrivateSecretStore(std::string& error)
{
    // Nothing to clear counts as success: no store was started here, it belongs to the parent of a
    // forked child, or it did not start.
    if (!sharedStore || sharedOwner != getpid() || !sharedStore->ready())
        return true;
    return sharedStore->clear(error);
}

} // namespace testutil
