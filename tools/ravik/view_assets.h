// The files of the viewer's page: a fixed set, read into memory when `ravik view` starts from
// the folder installed with the tool. Requests pick an entry of the set by its exact path;
// nothing a request says becomes a path on the host.
#pragma once

#include <string>
#include <vector>

namespace ravik::tool {

struct Asset {
    std::string url;           // "/", "/viewer.js", "/vendor/three.module.js", ...
    std::string content_type;  // "text/javascript; charset=utf-8", ...
    std::string body;
};

class ViewAssets {
  public:
    // Reads the set from dir; throws Error naming the missing or unreadable file.
    explicit ViewAssets(const std::string &dir);
    // The entry served at url, or null.
    const Asset *find(const std::string &url) const;
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::vector<Asset> assets_;
};

// The installed page folder (<prefix>/share/ravik/viewer for <prefix>/bin/ravik), else the
// build tree's; throws Error when neither holds the page.
std::string viewer_page_dir();

}  // namespace ravik::tool
