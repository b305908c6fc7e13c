#include "view_ws_upgrade.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "view_ws_accept.h"

namespace ravik::tool {

namespace {

constexpr std::string_view kTokenParam = "token=";

struct Head {
    std::string method, target, version;
    std::map<std::string, std::string> fields;  // lower-case names; repeated ones joined by ","
    bool repeated_key_field = false;            // Host, Origin or a Sec-WebSocket- field twice
};

std::string lower_case(std::string_view s) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return l;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool token_char(char c) {
    return c > ' ' && c < 127 &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool single_field(const std::string &name) {
    return name == "host" || name == "origin" || name.rfind("sec-websocket-", 0) == 0;
}

// "Name: value" into h; false when malformed (no name, or not a token: also a folded line).
bool add_field(Head &h, std::string_view line) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), token_char)) return false;
    const std::string key = lower_case(name);
    const std::string value(trim_blanks(line.substr(colon + 1)));
    auto [it, fresh] = h.fields.emplace(key, value);
    if (!fresh) {
        h.repeated_key_field |= single_field(key);
        it->second += "," + value;
    }
    return true;
}

std::optional<Head> parse_head(std::string_view text) {
    Head h;
    const auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, line_end);
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    h.method = line.substr(0, sp1);
    h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    h.version = line.substr(sp2 + 1);
    if (h.target.empty() || h.target[0] != '/' || h.target.find(' ') != std::string::npos)
        return std::nullopt;
    for (size_t at = line_end + 2; at < text.size();) {
        const auto end = text.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == at) break;  // the blank line
        if (!add_field(h, text.substr(at, end - at))) return std::nullopt;
        at = end + 2;
    }
    return h;
}

std::string field_value(const Head &h, const char *name) {
    const auto it = h.fields.find(name);
    return it == h.fields.end() ? "" : it->second;
}

// Whether a comma-separated field holds a token (case-insensitive), as Connection: Upgrade.
bool lists(const Head &h, const char *name, std::string_view token) {
    const std::string v = lower_case(field_value(h, name));
    for (size_t at = 0; at <= v.size();) {
        auto comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        if (trim_blanks(std::string_view(v).substr(at, comma - at)) == token) return true;
        at = comma + 1;
    }
    return false;
}

std::string query_token(const std::string &target) {
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    const std::string_view query = std::string_view(target).substr(q + 1);
    for (size_t at = 0; at <= query.size();) {
        auto amp = query.find('&', at);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view part = query.substr(at, amp - at);
        if (part.rfind(kTokenParam, 0) == 0) return std::string(part.substr(kTokenParam.size()));
        at = amp + 1;
    }
    return "";
}

const char *reason_phrase(int status) {
    switch (status) {
        case 101:
            return "Switching Protocols";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 426:
            return "Upgrade Required";
        default:
            return "Service Unavailable";
    }
}

UpgradeAnswer refuse(int status, const std::string &message, const std::string &fields = "") {
    const std::string body = nlohmann::json{{"error", message}}.dump();
    UpgradeAnswer a;
    a.status = status;
    a.reply =
        "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n" +
        fields + "\r\n" + body;
    return a;
}

// The API's rules: this server's Host, no other site's Origin, the run's token.
std::optional<UpgradeAnswer> refused_by_guard(const Head &h, const RequestGuard &guard) {
    const std::string host = field_value(h, "host"), origin = field_value(h, "origin");
    if (!guard.host_ok(host))
        return refuse(403, "this server answers requests for its own address only");
    if ((!origin.empty() && !guard.origin_ok(origin, host)) ||
        field_value(h, "sec-fetch-site") == "cross-site")
        return refuse(403, "requests from other sites are refused");
    if (!guard.token_ok(query_token(h.target)))
        return refuse(403, "missing or wrong token (reload the page)");
    return std::nullopt;
}

// The opening handshake's own rules (RFC 6455, section 4.2.1).
std::optional<UpgradeAnswer> refused_by_protocol(const Head &h) {
    if (h.method != "GET") return refuse(405, "the stream is opened with GET", "Allow: GET\r\n");
    const std::string length = field_value(h, "content-length");
    if ((!length.empty() && length != "0") || !field_value(h, "transfer-encoding").empty())
        return refuse(400, "a WebSocket handshake has no body");
    if (h.version != "HTTP/1.1" || !lists(h, "upgrade", "websocket") ||
        !lists(h, "connection", "upgrade"))
        return refuse(426, "the stream is a WebSocket (HTTP/1.1 upgrade)",
                      "Upgrade: websocket\r\n");
    if (field_value(h, "sec-websocket-version") != "13")
        return refuse(426, "WebSocket version 13 only", "Sec-WebSocket-Version: 13\r\n");
    if (!websocket_key_ok(field_value(h, "sec-websocket-key")))
        return refuse(400, "Sec-WebSocket-Key is not 16 bytes in base64");
    return std::nullopt;
}

}  // namespace

bool is_stream_request(std::string_view head) {
    const auto sp = head.find(' ');
    if (sp == std::string_view::npos) return false;
    const std::string_view rest = head.substr(sp + 1);
    if (rest.substr(0, kStreamPath.size()) != kStreamPath) return false;
    const char next = rest.size() > kStreamPath.size() ? rest[kStreamPath.size()] : ' ';
    return next == ' ' || next == '?';
}

UpgradeAnswer answer_upgrade(std::string_view head, const RequestGuard &guard, bool room) {
    const auto h = parse_head(head);
    if (!h || h->repeated_key_field) return refuse(400, "malformed request");
    if (auto no = refused_by_guard(*h, guard)) return *no;
    if (auto no = refused_by_protocol(*h)) return *no;
    if (!room) return refuse(503, "too many viewers are connected", "Retry-After: 5\r\n");
    UpgradeAnswer a;
    a.status = 101;
    a.reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(field_value(*h, "sec-websocket-key")) + "\r\n\r\n";
    return a;
}

}  // namespace ravik::tool
