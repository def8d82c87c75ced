#pragma once

#include <sys/types.h>

#include <PCSC/winscard.h>

#include <chrono>
#include <string>
#include <vector>

namespace cardstack {

struct Options {
    std::vector<std::string> cardStates; // one emulator per entry, reader 0 first
    std::string dir;                     // the run's folder; empty: a temporary one
    std::string pcscd = "/usr/sbin/pcscd";
    std::string vpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
    std::string usbDropDir = "/usr/lib/pcsc/drivers";
    std::string emulator;
    std::string openscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    bool debug = false; // pcscd logs every APDU
    std::chrono::milliseconds timeout{10000};
};

// A private pcscd on its own socket with one vpcd reader entry (two readers), and one
// emulator per card. Every process is a child, stopped by PID.
class Stack {
public:
    explicit Stack(Options options);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Starts everything and waits until pcscd answers and every card is present; false with
    // the reason in error() otherwise (whatever was started is stopped again).
    bool start();
    void stop();

    // The environment a client needs, as NAME=VALUE pairs.
    std::vector<std::pair<std::string, std::string>> environment() const;
    const std::string& error() const { return error_; }
    const std::vector<std::string>& readers() const { return readers_; }
    pid_t pcscdPid() const { return pcscd_; }
    const std::vector<pid_t>& cardPids() const { return cards_; }

    // Pulls or puts back the card of reader `index` and waits until pcscd sees it.
    bool setPresent(std::size_t index, bool present);
    // A child that ended by itself, described; empty while all run.
    std::string reapUnexpected();

private:
    bool fail(const std::string& message);
    void stopProcesses();
    bool makeDir();
    bool pickPorts();
    bool writeConfig();
    bool startPcscd();
    bool startCard(std::size_t index);
    bool waitReady();
    bool readerState(std::size_t index, DWORD* state);
    std::string logTail(const std::string& path) const;

    Options o_;
    std::string error_;
    std::string dir_;
    bool ownDir_ = false;
    int port_ = 0;
    pid_t pcscd_ = -1;
    std::vector<pid_t> cards_;
    std::vector<std::string> readers_;
    SCARDCONTEXT context_ = 0;
    bool contextOpen_ = false;
    bool readersMissing_ = false; // the last start failed for want of readers
};

} // namespace cardstack
