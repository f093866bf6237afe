#pragma once

// A mosquitto broker on loopback for the MQTT benchmarks, started and
// stopped by them.

#include <pwd.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

inline int FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// mosquitto on loopback with no limit on the messages it queues for a
// client, so that what the bridge receives is what was published. noDelay:
// the broker sends each packet at once (set_tcp_nodelay); by default it
// lets the kernel hold a small packet back while an earlier one waits for
// its TCP acknowledgement, which the receiver may delay by up to 40 ms.
inline pid_t StartBroker(const std::string& conf, int port, bool noDelay)
{
    std::ofstream(conf) << "user " << ::getpwuid(::getuid())->pw_name << "\nlistener " << port
                        << " 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n"
                        << "log_type error\n"
                        << (noDelay ? "set_tcp_nodelay true\n" : "");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}
