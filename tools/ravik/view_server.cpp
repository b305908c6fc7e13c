#include "view_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <cerrno>

#include "frames.h"
#include "numbers.h"
#include "tool.h"
#include "view_controls.h"
#include "view_http_limits.h"
#include "view_wire.h"
#include "view_ws_upgrade.h"

namespace ravik::tool {

namespace {

constexpr size_t kMaxBodyBytes = 64 * 1024;  // settings are a few dozen bytes of JSON
constexpr int kRefusalWriteMs = 3000;        // a refused handshake's answer is taken by then
constexpr auto kJobWait = std::chrono::seconds(5);
constexpr const char *kTokenHeader = "X-Ravik-Token";
constexpr const char *kTokenPlaceholder = "@RAVIK_TOKEN@";

void send_json(httplib::Response &res, int status, const nlohmann::json &j) {
    res.status = status;
    res.body = j.dump();
    res.set_header("Content-Type", "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, {{"error", message}});
}

void send_binary(httplib::Response &res, std::string body, const char *type) {
    res.status = 200;
    res.body = std::move(body);
    res.set_header("Content-Type", type);
}

// A job that needs the device: 503 while the camera is unplugged.
template <class F>
auto ask_device(ViewCamera &cam, F f) {
    return ask(cam, [f](ViewCamera &c) {
        if (!c.connected())
            throw ControlError(503, "the camera is unplugged; waiting for it to return");
        return f(c);
    });
}

// The answer of a job on the camera's worker, or ControlError (503) when it takes too long.
template <class T>
T wait_job(std::future<T> f) {
    if (f.wait_for(kJobWait) != std::future_status::ready)
        throw ControlError(503, "the camera did not answer in time");
    try {
        return f.get();
    } catch (const ControlError &) {
        throw;
    } catch (const std::exception &e) {
        throw ControlError(503, e.what());
    }
}

ColourRange query_range(const httplib::Request &req) {
    const std::string lo = req.get_param_value("min"), hi = req.get_param_value("max");
    if (lo.size() > 32 || hi.size() > 32) throw ControlError(400, "colour range is too long");
    return parse_colour_range(lo, hi);
}

std::shared_ptr<const LiveFrame> current_frame(ViewCamera &cam) {
    auto f = cam.latest();
    if (!f) throw ControlError(503, "no frame has arrived yet");
    return f;
}

DecodedFrame as_decoded(const LiveFrame &f) {
    DecodedFrame d;
    d.info = f.info;
    d.width = f.width;
    d.height = f.height;
    d.distance = f.distance;
    d.gray = f.gray;
    return d;
}

nlohmann::json status_document(const ViewCamera &cam) {
    nlohmann::json j = cam.status();
    j["controls"] = describe_controls(j["camera"]["epc"].get<bool>());
    return j;
}

// Runs a handler body; a ControlError becomes its status and message.
template <class Body>
void guarded(httplib::Response &res, Body body) {
    try {
        body();
    } catch (const ControlError &e) {
        send_error(res, e.status(), e.what());
    }
}

// Messages for the errors that cpp-httplib answers itself (before any handler runs).
const char *error_text(int status) {
    switch (status) {
        case 400:
            return "malformed request";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "request body too large";
        case 414:
            return "request line too long";
        case 416:
            return "range not satisfiable";
        default:
            return status >= 500 ? "internal error" : "request refused";
    }
}

// Writes a short answer to a connection about to close, within ms.
void send_within(int fd, const std::string &bytes, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n =
            send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return;
    }
}

// Every connection is a descriptor: the waiting room's and the stream's limits must fit under
// the process's own, often 1024 unless raised (as far as its hard limit allows).
void make_room_for_connections() {
    const rlim_t want = rlim_t(RoomLimits{}.max_connections + PushLimits{}.max_clients + 256);
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= want) return;
    r.rlim_cur = std::min(want, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

std::string machine_name() {
    char b[256] = {};
    if (gethostname(b, sizeof b - 1) != 0) return "";
    return b;
}

}  // namespace

ViewServer::ViewServer(ViewCamera &cam, const ViewAssets &assets)
    : cam_(cam),
      assets_(assets),
      token_(new_token()),
      push_(std::make_unique<FramePush>(cam)),
      http_(std::make_unique<LimitedServer>(HttpLimits{},
                                            [this](RoomConnection &c) { return take_stream(c); })) {
    http_->set_payload_max_length(kMaxBodyBytes);
    http_->set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which lets a second server share the port
    // and take every other request; SO_REUSEADDR alone only reuses a port left in TIME_WAIT.
    http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_->set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });
}

ViewServer::~ViewServer() {
    stop();
}

int ViewServer::bind(const ListenAddress &addr) {
    int port = addr.port;
    if (port == 0) {
        port = http_->bind_to_any_port(addr.host);
        if (port <= 0) fail("cannot listen on " + addr.text());
    } else if (!http_->bind_to_port(addr.host, port)) {
        fail("cannot listen on " + addr.text() +
             ": the port is in use (another ravik view?) or not ours to take; choose another "
             "with --listen ADDR:PORT (port 0: any free one)");
    }
    guard_ = std::make_unique<RequestGuard>(port, token_, std::vector<std::string>{machine_name()});
    install_routes();
    return port;
}

void ViewServer::start() {
    make_room_for_connections();
    thread_ = std::thread([this] { http_->listen_after_bind(); });
}

void ViewServer::stop() {
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
    if (push_) push_->stop();
}

// A refused handshake is answered here and closes; an accepted one leaves the HTTP server for
// the stream, with any bytes the client sent after it.
bool ViewServer::take_stream(RoomConnection &c) {
    const std::string_view head(c.buf.data(), c.request);
    if (!is_stream_request(head)) return false;
    const bool place = push_->reserve();
    UpgradeAnswer a = answer_upgrade(head, *guard_, place);
    if (a.status != 101) {
        if (place) push_->release();
        send_within(c.fd, a.reply, kRefusalWriteMs);
        return true;
    }
    push_->adopt(c.fd, std::move(a.reply), c.buf.substr(c.request));
    c.fd = -1;
    return true;
}

// Every request names this server; /api/ requests come from its page: same origin, the run's
// token, and settings as JSON (which no plain form of another site can send).
bool ViewServer::admit(const httplib::Request &req, httplib::Response &res) const {
    if (!guard_->host_ok(req.get_header_value("Host"))) {
        send_error(res, 403, "this server answers requests for its own address only");
        return false;
    }
    if (req.path.rfind("/api/", 0) != 0) return true;
    const std::string origin = req.get_header_value("Origin");
    if ((!origin.empty() && !guard_->origin_ok(origin, req.get_header_value("Host"))) ||
        req.get_header_value("Sec-Fetch-Site") == "cross-site") {
        send_error(res, 403, "requests from other sites are refused");
        return false;
    }
    if (!guard_->token_ok(req.get_header_value(kTokenHeader))) {
        send_error(res, 403, "missing or wrong token (reload the page)");
        return false;
    }
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        send_error(res, 415, "settings are sent as application/json");
        return false;
    }
    res.set_header("Cache-Control", "no-store");
    return true;
}

// One range per request at most, and only on the page's files: cpp-httplib would build a part
// per range (hundreds of copies of a large file for one short header). The Request is the
// server's own object for this request, so dropping its ranges is safe.
bool ViewServer::ranges_ok(const httplib::Request &req, httplib::Response &res) const {
    auto &ranges = const_cast<httplib::Request &>(req).ranges;
    if (ranges.size() > 1) {
        ranges.clear();
        send_error(res, 416, "one range per request at most");
        return false;
    }
    if (req.path.rfind("/api/", 0) == 0) ranges.clear();  // answers are whole, never parts
    return true;
}

// The library's points of the frame's size at 1 m and 2 m, on the camera's worker (the lens
// comes from the driver).
void ViewServer::rays(httplib::Response &res) {
    const auto f = current_frame(cam_);
    std::string rays = wait_job(ask_device(cam_, [f](ViewCamera &cam) {
        DecodedFrame d = as_decoded(*f);
        d.gray.clear();
        d.distance.assign(d.distance.size(), 1.0f);
        const auto at_1m = point_cloud(cam.device(), d);
        d.distance.assign(d.distance.size(), 2.0f);
        const auto at_2m = point_cloud(cam.device(), d);
        return rays_message(f->width, f->height, at_1m, at_2m);
    }));
    send_binary(res, std::move(rays), "application/octet-stream");
}

void ViewServer::download(const httplib::Request &req, httplib::Response &res) {
    const std::string kind = req.get_param_value("kind");
    const ColourRange range = query_range(req);
    const auto f = current_frame(cam_);
    std::vector<uint8_t> bytes;
    std::string name = "ravik-" + std::to_string(f->seq) + "-";
    const char *type = "image/png";
    if (kind == "colour") {
        bytes = png_rgb_bytes(colour_rgb(*f, range), f->width, f->height);
        name += "distance.png";
    } else if (kind == "depth16") {
        // z-depth through the camera's lens, as `ravik snapshot` writes it.
        bytes = wait_job(ask_device(cam_, [f](ViewCamera &cam) {
            return png_gray16_bytes(z_depth_millimetres(cam.device(), as_decoded(*f)), f->width,
                                    f->height);
        }));
        name += "depth16.png";
    } else if (kind == "ply") {
        bytes = wait_job(ask_device(cam_, [f](ViewCamera &cam) {
            return ply_bytes(point_cloud(cam.device(), as_decoded(*f)));
        }));
        name += "cloud.ply";
        type = "application/octet-stream";
    } else {
        throw ControlError(400, "kind must be colour, depth16 or ply");
    }
    send_binary(res, std::string(bytes.begin(), bytes.end()), type);
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
}

void ViewServer::control(const httplib::Request &req, httplib::Response &res) {
    const ControlRequest c = parse_control(req.body);
    nlohmann::json j =
        wait_job(ask_device(cam_, [c](ViewCamera &cam) { return apply_control(cam, c); }));
    j["status"] = status_document(cam_);
    send_json(res, 200, j);
}

// A file of the fixed set, found by its exact path; the page carries the run's token.
void ViewServer::page_file(const httplib::Request &req, httplib::Response &res) const {
    const Asset *a = assets_.find(req.path);
    if (!a) {
        send_error(res, 404, "not found");
        return;
    }
    res.status = req.ranges.empty() ? 200 : 206;
    res.body = a->body;
    if (a->url == "/") {
        const auto at = res.body.find(kTokenPlaceholder);
        if (at != std::string::npos)
            res.body.replace(at, std::char_traits<char>::length(kTokenPlaceholder), token_);
    }
    res.set_header("Content-Type", a->content_type);
    res.set_header("Cache-Control", "no-store");
}

void ViewServer::install_routes() {
    using httplib::Request;
    using httplib::Response;
    using Handled = httplib::Server::HandlerResponse;
    http_->set_pre_routing_handler([this](const Request &req, Response &res) {
        return admit(req, res) && ranges_ok(req, res) ? Handled::Unhandled : Handled::Handled;
    });
    http_->Get("/api/status", [this](const Request &, Response &res) {
        send_json(res, 200, status_document(cam_));
    });
    http_->Get("/api/rays",
               [this](const Request &, Response &res) { guarded(res, [&] { rays(res); }); });
    http_->Get("/api/download", [this](const Request &req, Response &res) {
        guarded(res, [&] { download(req, res); });
    });
    http_->Post("/api/control", [this](const Request &req, Response &res) {
        guarded(res, [&] { control(req, res); });
    });
    http_->Get(R"(/.*)", [this](const Request &req, Response &res) { page_file(req, res); });
    http_->set_error_handler([](const Request &, Response &res) {
        if (res.body.empty()) send_error(res, res.status, error_text(res.status));
    });
    http_->set_exception_handler([](const Request &, Response &res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        send_error(res, 500, what);
    });
}

}  // namespace ravik::tool
