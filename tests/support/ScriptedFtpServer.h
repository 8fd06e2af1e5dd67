#pragma once
// A tiny FTP server on loopback that follows a script written in the test, for faults a real
// server will not produce on demand (silence, dropped connections, odd replies, foreign peers).
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedFtpServer {
public:
    class Session {
    public:
        Session(ScriptedFtpServer& server, int fd);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        void Send(const std::string& bytes);
        void Reply(const std::string& line) { Send(line + "\r\n"); }
        // The next command line without CR LF; empty once the client closed the connection or
        // the server is shutting down.
        std::string ReadLine();
        // True when a command line arrives within ms (it is left for ReadLine).
        bool LineWithin(int ms);
        bool Closed() const { return closed_; }
        // Greeting, USER, PASS, TYPE and SYST answered as a plain server would.
        bool Login();
        // Answers commands by their verb from answers ("CWD" -> "250 Okay.") and "200 Okay." to
        // the rest, until a command with the verb until arrives; returns that line.
        std::string Serve(const std::map<std::string, std::string>& answers,
                          const std::string& until);
        // Waits until the client closes the connection (or the server shuts down).
        void WaitForClose();
        // Breaks the control connection off with a reset instead of a close.
        void Reset();
        // Active mode: connects to the address of a PORT argument, from the local address from.
        int ConnectData(const std::string& portArg, const std::string& from = "127.0.0.1");
        // The opening of an active-mode store: answers commands up to PORT, connects the data
        // connection (data, -1 when that failed), takes STOR and answers 150. False when the
        // client sent something other than STOR.
        bool OpenStore(int& data);
        // Passive mode: a listener on 127.0.0.1; AcceptData takes the client's connection.
        int ListenData(int& port);
        int AcceptData(int listenFd);
        // Reads a data connection until the client closes it; the number of bytes read.
        size_t Drain(int fd);
        void CloseFd(int fd);

    private:
        ScriptedFtpServer& server_;
        int fd_;
        std::string buffer_;
        bool closed_ = false;
        std::vector<int> extra_;
    };

    explicit ScriptedFtpServer(std::function<void(Session&)> script);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }
    int Connections() const { return connections_.load(); }
    // Every command line received so far, from all sessions.
    std::vector<std::string> Lines() const;
    bool Saw(const std::string& verb) const;

private:
    friend class Session;
    void AcceptLoop();
    // Polls fd for events or the shutdown signal; false on shutdown.
    bool Wait(int fd, short events) const;

    std::function<void(Session&)> script_;
    int listen_ = -1;
    int stop_ = -1;  // eventfd signalled by the destructor
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

}  // namespace testsupport
