// Starts the real jex binary in console mode (-E) with its own temporary
// root, registry, run and pipe folders and free ports (outside the kernel's
// ports for client sockets, reserved among the test processes of the
// machine), waits until it is up
// (its ready notice, or a record on its status pipe for a server without the
// notice), and stops it with SIGTERM. Every wait is bounded.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace jextest {

// The two ports of a test server (the datagram port, whose number also
// serves the LAN stream listener, and the internet port), each free for
// both socket kinds when chosen, outside the kernel's ports for client
// sockets (ip_local_port_range) and reserved among the test processes of
// the machine (/tmp/jex-test-ports) while this object holds them, so that
// servers started side by side never share one. ServerProcess takes its
// ports here; so does a test that starts a server another way (an
// installed service).
class ServerPorts {
public:
    ServerPorts() { Choose(); }
    ~ServerPorts() { Release(); }
    ServerPorts(const ServerPorts &) = delete;
    ServerPorts &operator=(const ServerPorts &) = delete;

    // Gives back the ports held and reserves two others.
    void Choose();
    void Release();
    std::uint16_t Udp() const { return udp_; }
    std::uint16_t Tcp() const { return tcp_; }

private:
    std::uint16_t udp_ = 0;
    std::uint16_t tcp_ = 0;
    std::vector<int> locks_;
};

class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess(); // kills a server still running and removes the folders
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Configuration values written to the Configuration key before Start.
    void SetDword(const std::string &name, std::uint32_t value);
    void SetText(const std::string &name, const std::string &value);
    // Maps a drive letter to a folder (DOS Devices), which makes the folder
    // one of the server's data roots: for data that outlives the server's
    // own folders.
    void MapDrive(char letter, const std::string &folder) { drives_.emplace_back(letter, folder); }
    // Leaves the Configuration key out of the registry store.
    void OmitConfigurationKey() { omitKey_ = true; }
    // Extra command-line arguments (after -E).
    void AddArg(const std::string &arg) { args_.push_back(arg); }
    // An environment variable for the server (after the JEX_ folders), e.g.
    // JEX_FILE_FAULT or JEX_CRASH_AT.
    void SetEnv(const std::string &name, const std::string &value) { extraEnv_.push_back(name + "=" + value); }
    // Starts without -E (service mode without a manager).
    void WithoutConsoleSwitch() { console_ = false; }
    // Another jex binary than the one built with the tests (benches compare
    // an older build side by side).
    void SetBinary(const std::string &path) { binary_ = path; }

    // Writes the registry, spawns jex; with waitUp also waits until it is up:
    // its ready notice (platform/ready_notice.h, test builds) or a status
    // record. False at once when the server ends during its start. A server
    // up without a socket of the ports chosen here (another program took
    // one before it bound it) is stopped and started again on other ports.
    bool Start(bool waitUp = true, std::uint32_t timeoutMs = 30000);
    // Reads one 267-byte status record from a fresh pipe connection.
    bool ReadStatusRecord(std::uint8_t *record, std::uint32_t timeoutMs = 5000);
    // Opens the status pipe (-1 on failure) for reading several records.
    int OpenStatusPipe(std::uint32_t timeoutMs = 5000);

    // Sends a signal.
    bool Signal(int signo);
    // Waits for the process to end: its exit code (128 + signal when killed
    // by one), or -1 on time-out.
    int Wait(std::uint32_t timeoutMs);
    bool Running();
    // SIGTERM, then waits; true when it ended with code 0 and printed the
    // stop message. Kills it on time-out.
    bool Stop(std::uint32_t timeoutMs = 20000);

    std::string Stdout() const;
    std::string Stderr() const;
    // Everything the server wrote: its output and every file of its logs
    // folder (for searches of what must never be written).
    std::string OutputAndLogs() const;

    pid_t Pid() const { return pid_; }
    std::uint16_t UdpPort() const { return ports_.Udp(); }
    std::uint16_t TcpPort() const { return ports_.Tcp(); }
    const std::string &Base() const { return base_; }
    std::string Root() const { return base_ + "/root"; }
    std::string Registry() const { return base_ + "/reg"; }
    std::string RunDir() const { return base_ + "/run"; }
    std::string Pipes() const { return base_ + "/pipes"; }
    std::string Logs() const { return base_ + "/logs"; }
    // The folder of the service's Configuration key in the store.
    std::string ConfigurationKeyFolder() const;

    // Text of the console stop message.
    static const char *StopMessage();

    // Writes the registry store as Start does (for tests that start jex
    // another way).
    void WriteRegistry();

private:
    bool StartOnce(bool waitUp, std::uint32_t timeoutMs);
    bool WaitUp(int readyFd, std::uint32_t timeoutMs);
    // True when the server holds the sockets of the ports this object chose.
    bool HoldsItsPorts();

    std::string base_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    bool omitKey_ = false;
    bool console_ = true;
    ServerPorts ports_;
    std::vector<std::pair<std::string, std::string>> values_; // name, values.reg data text
    std::vector<std::string> args_;
    std::vector<std::string> extraEnv_;
    std::vector<std::pair<char, std::string>> drives_;
    std::string binary_;
};

// A free loopback port of the given socket type (SOCK_DGRAM or SOCK_STREAM).
std::uint16_t FreePort(int type);
// True when a TCP socket can bind this port on every address now.
bool TcpPortFree(std::uint16_t port);
// Writes a registry key's values.reg from lines ("NAME"=...).
void WriteRegistryValues(const std::string &keyFolder, const std::vector<std::string> &lines);
// Removes a folder tree.
void RemoveTree(const std::string &path);
// A new folder below the scratch root (support/scratch_root.h).
std::string MakeTempFolder(const char *prefix);

} // namespace jextest
