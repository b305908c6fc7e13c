// Who may talk to `ravik view`: the listening address, the Host and Origin checks that keep
// other web sites (also through DNS rebinding) away from the camera, and the per-run token that
// only the served page knows.
#pragma once

#include <string>
#include <vector>

namespace ravik::tool {

struct ListenAddress {
    std::string host;  // IP literal as given to bind ("127.0.0.1", "::1", "0.0.0.0")
    int port = 0;      // 0: any free port
    bool loopback = false;
    std::string text() const;  // "127.0.0.1:8080", "[::1]:8080"
};

// "ADDR:PORT" with an IPv4 literal, "[IPv6]:PORT" or "localhost:PORT"; throws a usage error
// for anything else (host names are not resolved).
ListenAddress parse_listen(const std::string &text);

class RequestGuard {
  public:
    // names: host names (besides IP literals and "localhost") that a Host header may carry.
    RequestGuard(int port, std::string token, std::vector<std::string> names);

    // A Host header names this server: an IP literal, localhost or one of the names, with the
    // listening port. Anything else is a request meant for another site (DNS rebinding).
    bool host_ok(const std::string &host) const;
    // An Origin header, when a browser sends one, is this server's own origin.
    bool origin_ok(const std::string &origin, const std::string &host) const;
    // Constant-time comparison with the run's token.
    bool token_ok(const std::string &token) const;
    const std::string &token() const { return token_; }

  private:
    int port_;
    std::string token_;
    std::vector<std::string> names_;
};

// 128 random bits as 32 hexadecimal digits.
std::string new_token();

}  // namespace ravik::tool
