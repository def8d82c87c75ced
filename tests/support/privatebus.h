#pragma once

#include "support/program.h"
#include "support/test_util.h"

#include <QDBusConnection>
#include <QString>

#include <filesystem>
#include <memory>
#include <string>

namespace testutil {

// A session bus of the test's own (dbus-daemon), listening in a directory of its own, without
// services that start on demand. Ended with the object, or with the test process if that dies
// first.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return connection_.isConnected(); }
    // Why it is not ready.
    const std::string& error() const { return error_; }
    // As DBUS_SESSION_BUS_ADDRESS names it.
    const QString& address() const { return address_; }
    // This process's own connection to it.
    QDBusConnection& connection() { return connection_; }
    // The directory it listens in; a test's own files about the bus may go there too.
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    Program daemon_;
    QString address_;
    QString name_;
    QDBusConnection connection_{QString()};
    std::string error_;
};

// A Secret Service of the test's own: an unlocked gnome-keyring on a PrivateBus, with its
// keyring files below a HOME and XDG_DATA_HOME of its own. Ended with the object, or with the
// test process if that dies first.
class PrivateSecretStore {
public:
    PrivateSecretStore();
    ~PrivateSecretStore();
    PrivateSecretStore(const PrivateSecretStore&) = delete;
    PrivateSecretStore& operator=(const PrivateSecretStore&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const QString& address() const { return bus_.address(); }
    // Locks the keyring's collection, as a desktop does when the session is locked; false with
    // `error` when the keyring refuses.
    bool lock(std::string& error);
    // Deletes every secret of the program's service (Kestrova) the unlocked keyring holds;
    // false, with `error`, when the keyring does not answer.
    bool clear(std::string& error);


private:
    void stop();

    PrivateBus bus_;
    Program keyring_;
    std::string error_;
};

// Whether DBUS_SESSION_BUS_ADDRESS names the bus of a PrivateSecretStore that runs (by its
// address alone, so usable before the application exists).
bool onPrivateBus(std::string* whyNot);

// For a fixture's SetUp or a test: this test program's secrets go to its private store, one
// PrivateSecretStore started at the first call and kept until the program ends, with
// DBUS_SESSION_BUS_ADDRESS pointed at it for the program and what it starts (a test program
// it starts, a death test's included, uses the same store). Skips
// when dbus-daemon or gnome-keyring-daemon is not installed; fails when the store does not
// start or when the session bus is not the private one, so that no test ever writes or
// deletes a secret in another store (a developer's desktop keyring).
void usePrivateSecretStore();

// The end of every test (the test main): this test program's private store, when it runs,
// loses every secret the test left in it, so that no test meets another's. False, with
// `error`, when the store does not answer.
bool clearPrivateSecretStore(std::string& error);

} // namespace testutil

// usePrivateSecretStore(), then returns from the calling function if it skipped or failed.
#define USE_PRIVATE_SECRET_STORE()                                                                 \
    do {                                                                                           \
        ::testutil::usePrivateSecretStore();                                                       \
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())                    \
            return;                                                                                \
    } while (false)
