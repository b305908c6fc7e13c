#include "view_guard.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "numbers.h"
#include "tool.h"

namespace ravik::tool {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool ipv4_literal(const std::string &s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool ipv6_literal(const std::string &s) {
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool loopback_literal(const std::string &s) {
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return s == "::1";
}

// "name:port", "[v6]:port" or "name" (port 80) into its parts; false when malformed.
bool split_host(const std::string &h, std::string *name, int *port) {
    std::string rest;
    if (!h.empty() && h[0] == '[') {
        const auto close = h.find(']');
        if (close == std::string::npos) return false;
        *name = h.substr(1, close - 1);
        if (!ipv6_literal(*name)) return false;
        rest = h.substr(close + 1);
    } else {
        const auto colon = h.find(':');
        *name = h.substr(0, colon);
        rest = colon == std::string::npos ? "" : h.substr(colon);
    }
    if (rest.empty()) {
        *port = 80;
        return !name->empty();
    }
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    int p = 0;
    for (size_t i = 1; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
        p = p * 10 + (rest[i] - '0');
    }
    *port = p;
    return !name->empty();
}

}  // namespace

std::string ListenAddress::text() const {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

ListenAddress parse_listen(const std::string &text) {
    const std::string what = "--listen '" + text + "'";
    std::string name;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) usage_error(what + " is not ADDR:PORT");
        name = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!ipv6_literal(name)) usage_error(what + ": " + name + " is not an IPv6 address");
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            usage_error(what + " is not ADDR:PORT (IPv6 addresses in brackets: [::1]:8080)");
        name = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (name == "localhost") name = "127.0.0.1";
        if (!ipv4_literal(name))
            usage_error(what + ": " + name + " is not an IP address (or localhost)");
    }
    ListenAddress a;
    a.host = name;
    a.port = int(parse_unsigned(port, "--listen port", 0, 65535));
    a.loopback = loopback_literal(name);
    return a;
}

RequestGuard::RequestGuard(int port, std::string token, std::vector<std::string> names)
    : port_(port), token_(std::move(token)) {
    for (auto &n : names)
        if (!n.empty()) names_.push_back(lower(n));
}

bool RequestGuard::host_ok(const std::string &host) const {
    std::string name;
    int port = 0;
    if (!split_host(lower(host), &name, &port) || port != port_) return false;
    if (name == "localhost" || ipv4_literal(name) || ipv6_literal(name)) return true;
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool RequestGuard::origin_ok(const std::string &origin, const std::string &host) const {
    return lower(origin) == "http://" + lower(host);
}

bool RequestGuard::token_ok(const std::string &token) const {
    if (token.size() != token_.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) diff |= uint8_t(token[i] ^ token_[i]);
    return diff == 0;
}

std::string new_token() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            fail(std::string("no random numbers for the session token: ") + std::strerror(errno));
        got += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (uint8_t b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

}  // namespace ravik::tool
