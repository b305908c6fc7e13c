#include "view_assets.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tool.h"

namespace ravik::tool {

namespace {

// Bigger than any file of the page (three.js is about 1.5 MB).
constexpr std::streamoff kMaxAssetBytes = 16 << 20;

struct Entry {
    const char *url;
    const char *file;
    const char *content_type;
};

constexpr Entry kPage[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/viewer.js", "viewer.js", "text/javascript; charset=utf-8"},
    {"/viewer.css", "viewer.css", "text/css; charset=utf-8"},
    {"/vendor/three.module.js", "vendor/three.module.js", "text/javascript; charset=utf-8"},
    {"/vendor/three.core.js", "vendor/three.core.js", "text/javascript; charset=utf-8"},
    {"/vendor/OrbitControls.js", "vendor/OrbitControls.js", "text/javascript; charset=utf-8"},
};

std::string read_whole(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) fail("the viewer's page file " + path + " is missing");
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size < 0 || size > kMaxAssetBytes) fail("the viewer's page file " + path + " is too big");
    f.seekg(0);
    std::string s(static_cast<size_t>(size), '\0');
    if (!f.read(s.data(), size)) fail("cannot read " + path);
    return s;
}

bool has_page(const std::string &dir) {
    return access((dir + "/index.html").c_str(), R_OK) == 0;
}

std::string exe_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, size_t(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

}  // namespace

ViewAssets::ViewAssets(const std::string &dir) : dir_(dir) {
    for (const Entry &e : kPage)
        assets_.push_back({e.url, e.content_type, read_whole(dir + "/" + e.file)});
}

const Asset *ViewAssets::find(const std::string &url) const {
    for (const Asset &a : assets_)
        if (a.url == url) return &a;
    return nullptr;
}

std::string viewer_page_dir() {
    const std::string exe = exe_dir();
    std::vector<std::string> tried;
#ifdef RAVIK_VIEWER_INSTALL_REL
    if (!exe.empty()) tried.push_back(exe + "/" + RAVIK_VIEWER_INSTALL_REL);
#endif
#ifdef RAVIK_VIEWER_BUILD_DIR
    tried.push_back(RAVIK_VIEWER_BUILD_DIR);
#endif
    for (const auto &d : tried)
        if (has_page(d)) return d;
    std::string where;
    for (const auto &d : tried) where += (where.empty() ? "" : ", ") + d;
    fail("the viewer's page is not installed (looked in " + where + ")");
}

}  // namespace ravik::tool
