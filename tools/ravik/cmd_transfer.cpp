// ravik download, upload, firmware: data blocks and firmware images to and from the camera's
// flash, with the result of every step stated plainly; and ravik reset.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "numbers.h"
#include "output_file.h"
#include "progress.h"
#include "session.h"
#include "tool.h"
#include "transfer.h"

namespace ravik::tool {

namespace {

struct TransferOptions {
    std::string file;
    std::string type = "0";
    std::string version;
    std::string out = "calib.bin";
};

void check_input(const std::string &file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        throw Error(kExitUsage, "cannot open " + file + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error(kExitUsage, file + " is not a regular file");
    if (st.st_size == 0) throw Error(kExitUsage, file + " is empty");
    if (access(file.c_str(), R_OK) != 0)
        throw Error(kExitUsage, "cannot read " + file + ": " + std::strerror(errno));
}

int run_download(const TransferOptions &o, bool firmware) {
    check_input(o.file);
    const uint8_t type = uint8_t(parse_unsigned(o.type, "block type", 0, 255));
    const uint16_t version = uint16_t(parse_unsigned(o.version, "version", 0, 0xFFFF));
    Device dev;
    const TransferResult r = download_block(dev.get(), o.file, type, version, firmware);
    if (globals().json)
        print_json({{"file", o.file},
                    {"type", type},
                    {"version", version},
                    {"ok", r.ok},
                    {"bytes", r.bytes},
                    {"stage", r.stage}});
    if (!r.ok) fail(r.message);
    return kExitOk;
}

int run_upload(const TransferOptions &o) {
    const uint8_t type = uint8_t(parse_unsigned(o.type, "block type", 0, 255));
    const auto slash = o.out.rfind('/');
    if (slash != std::string::npos) prepare_output_folder(o.out.substr(0, slash ? slash : 1));
    output_target(o.out);
    Device dev;
    const TransferResult r = upload_block(dev.get(), type, o.out);
    if (globals().json)
        print_json({{"file", o.out}, {"type", type}, {"ok", r.ok}, {"bytes", r.bytes}});
    if (!r.ok) fail(r.message);
    return kExitOk;
}

}  // namespace

void add_transfer(CLI::App &app, Commands &cmds) {
    auto d = std::make_shared<TransferOptions>();
    CLI::App *dl = app.add_subcommand(
        "download",
        "Write a file into a flash data block of the camera (the version must be "
        "newer than the stored one)");
    dl->add_option("file", d->file, "Data file")->required()->type_name("FILE");
    dl->add_option("-t,--type", d->type, "Block type (0-255)")->capture_default_str();
    dl->add_option("-v,--version", d->version, "Version of the new block (0-65535)")->required();
    dl->footer(examples({"ravik download calib.bin --type 5 --version 3",
                         "ravik --simulate download table.bin -t 4 -v 2"}));
    cmds.push_back({dl, [d] { return run_download(*d, false); }});

    auto f = std::make_shared<TransferOptions>();
    CLI::App *fw =
        app.add_subcommand("firmware",
                           "Upgrade the camera's firmware (block type 0; the board restarts, about "
                           "20 s; do not unplug it)");
    fw->add_option("file", f->file, "Firmware image")->required()->type_name("FILE");
    fw->add_option("-v,--version", f->version, "Version of the image (0-65535)")->required();
    fw->add_option("-t,--type", f->type, "Block type of the image")->capture_default_str();
    fw->footer(examples({"ravik firmware fw-v7.bin --version 7"}));
    cmds.push_back({fw, [f] { return run_download(*f, true); }});

    auto u = std::make_shared<TransferOptions>();
    u->type = "1";
    CLI::App *ul =
        app.add_subcommand("upload", "Read a flash data block of the camera into a file");
    ul->add_option("-t,--type", u->type, "Block type (0-255)")->capture_default_str();
    ul->add_option("-o,--out", u->out, "File to write")->capture_default_str();
    ul->footer(examples({"ravik upload --type 1 --out calib-backup.bin"}));
    cmds.push_back({ul, [u] { return run_upload(*u); }});
}

}  // namespace ravik::tool
