// Network serial servers for whole-daemon runs: each a TCP listener on
// 127.0.0.1 that takes the daemon's connection (a newer one replaces it) and
// answers the Modbus requests it carries as a line of trq-serial-sim's
// devices would, from the same engine and script lines. One thread serves
// them all, so hundreds cost one thread and their sockets.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace trq::test {

class NetworkSerialServers {
  public:
    // count servers on TCP ports first_port .. first_port + count - 1, each
    // line's devices made from script; throws when a port can't be had.
    NetworkSerialServers(unsigned short first_port, int count, const std::vector<std::string>& script);
    ~NetworkSerialServers();
    NetworkSerialServers(const NetworkSerialServers&) = delete;
    NetworkSerialServers& operator=(const NetworkSerialServers&) = delete;

  private:
    struct Server;
    void Run();
    void Accept(Server& s);
    void Serve(Server& s);

    std::vector<std::unique_ptr<Server>> servers_;
    int wake_[2] = {-1, -1};  // a pipe whose write end stops Run
    std::thread thread_;
};

}  // namespace trq::test
