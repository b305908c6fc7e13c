#include "transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "commands.h"
#include "progress.h"
#include "tool.h"

namespace ravik::tool {

namespace {

uint64_t file_size(const std::string &f) {
    struct stat st {};
    return stat(f.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

namespace {

const char *stage_name(ravik_xfer_stage_e s) {
    switch (s) {
        case RAVIK_XFER_VERSION_CHECK:
            return "version check";
        case RAVIK_XFER_ERASE:
            return "erase";
        case RAVIK_XFER_TRANSFER:
            return "transfer";
        case RAVIK_XFER_FINISH:
            return "finish";
        case RAVIK_XFER_RESET_WAIT:
            return "reset and wait";
    }
    return "?";
}

// Follows the library's progress reports: a bar per stage, and one line stating each stage
// that completed. Ctrl-C cancels the transfer through the callback.
class Reporter {
  public:
    static bool on_progress(void *self, ravik_xfer_stage_e stage, uint64_t done, uint64_t total) {
        return static_cast<Reporter *>(self)->progress(stage, done, total);
    }
    bool progress(ravik_xfer_stage_e stage, uint64_t done, uint64_t total) {
        if (!started_ || stage != stage_) {
            if (started_) bar_.result(std::string(stage_name(stage_)) + ": ok");
            started_ = true;
            stage_ = stage;
            bar_.stage(stage_name(stage));
        }
        if (total > 0 && stage == RAVIK_XFER_TRANSFER) bar_.update(done, total);
        if (total > 0 && stage == RAVIK_XFER_RESET_WAIT) bar_.update(done, total, false);
        return !g_interrupted.load();
    }
    // The stage the transfer was in when it ended.
    std::string stage() const { return started_ ? stage_name(stage_) : "start"; }
    void finished(bool ok) {
        if (started_ && ok) bar_.result(std::string(stage_name(stage_)) + ": ok");
    }
    ravik_xfer_progress_cb cb() const { return on_progress; }

  private:
    ProgressBar bar_;
    bool started_ = false;
    ravik_xfer_stage_e stage_ = RAVIK_XFER_VERSION_CHECK;
};

}  // namespace

TransferResult download_block(ravik_dev_t *dev, const std::string &file, uint8_t type,
                              uint16_t version, bool firmware) {
    TransferResult r;
    r.bytes = file_size(file);
    Reporter rep;
    interrupts_stop_work();
    const int res =
        firmware ? ravik_firmware_upgrade_progress(dev, type, version, file.c_str(), rep.cb(), &rep)
                 : ravik_data_download_progress(dev, file.c_str(), type, version, rep.cb(), &rep);
    r.ok = res == 1;
    r.stage = rep.stage();
    rep.finished(r.ok);
    const std::string what = firmware ? "firmware upgrade" : "download";
    if (r.ok) {
        note("%s: %s stored as block %u version %u (%s)", what.c_str(), file.c_str(), type, version,
             human_bytes(double(r.bytes)).c_str());
    } else if (g_interrupted.load()) {
        r.message = what + " of " + file + " cancelled by Ctrl-C during the " + r.stage +
                    " stage; the camera keeps its previous block only if the erase had not begun";
    } else {
        r.message = what + " of " + file + " failed during the " + r.stage + " stage" +
                    (r.stage == "version check"
                         ? " (the camera's stored version is not older, or it did not answer)"
                         : "") +
                    "; --log-level info shows the exchange";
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
    Reporter rep;
    interrupts_stop_work();
    r.ok = ravik_data_upload_progress(dev, type, tmp.c_str(), rep.cb(), &rep) == 1;
    r.stage = rep.stage();
    r.bytes = file_size(tmp);
    if (r.ok && rename(tmp.c_str(), file.c_str()) != 0) r.ok = false;
    rep.finished(r.ok);
    if (!r.ok) {
        unlink(tmp.c_str());
        r.message = "upload of block " + std::to_string(type) +
                    (g_interrupted.load() ? " cancelled by Ctrl-C" : " failed") + " during the " +
                    r.stage + " stage (" +
                    (r.stage == "version check" ? "the camera holds no such block"
                                                : "the transfer broke off") +
                    "); " + file + " was not written";
        return r;
    }
    chmod(file.c_str(), 0644);
    note("upload: block %u written to %s (%s)", type, file.c_str(),
         human_bytes(double(r.bytes)).c_str());
    return r;
}

}  // namespace ravik::tool
