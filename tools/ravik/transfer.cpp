#include "transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "progress.h"
#include "tool.h"

namespace ravik::tool {

namespace {

uint64_t file_size(const std::string &f) {
    struct stat st {};
    return stat(f.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

TransferResult download_block(ravik_dev_t *dev, const std::string &file, uint8_t type,
                              uint16_t version, bool firmware) {
    TransferResult r;
    r.bytes = file_size(file);
    ProgressBar bar;
    bar.stage(firmware ? "firmware" : "download");
    const int res = firmware ? ravik_firmware_upgrade(dev, type, version, file.c_str())
                             : ravik_data_download(dev, file.c_str(), type, version, 0);
    r.ok = res == 1;
    r.stage = "finish";
    if (r.ok) {
        bar.result((firmware ? "firmware upgrade: " : "download: ") + file + " stored as block " +
                   std::to_string(type) + " version " + std::to_string(version) + " (" +
                   human_bytes(double(r.bytes)) + ")");
    } else {
        r.message = std::string(firmware ? "firmware upgrade" : "download") + " of " + file +
                    " failed (the camera refused it, or its stored version is not older; "
                    "--log-level info shows the exchange)";
    }
    return r;
}

TransferResult upload_block(ravik_dev_t *dev, uint8_t type, const std::string &file) {
    TransferResult r;
    const auto slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    std::string tmpl = dir + "/." + file.substr(slash + 1) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0) fail("cannot write " + file);
    close(fd);
    const std::string tmp = buf.data();
    ProgressBar bar;
    bar.stage("upload");
    r.ok = ravik_data_upload(dev, type, tmp.c_str()) == 1;
    r.bytes = file_size(tmp);
    if (r.ok && rename(tmp.c_str(), file.c_str()) != 0) r.ok = false;
    if (!r.ok) {
        unlink(tmp.c_str());
        r.message = "upload of block " + std::to_string(type) +
                    " failed (the camera holds no such block, or the transfer broke off); " + file +
                    " was not written";
        return r;
    }
    chmod(file.c_str(), 0644);
    bar.result("upload: block " + std::to_string(type) + " written to " + file + " (" +
               human_bytes(double(r.bytes)) + ")");
    return r;
}

}  // namespace ravik::tool
