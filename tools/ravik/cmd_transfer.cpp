// ravik download, upload, firmware: data blocks and firmware images to and from the camera's
// flash, with the result of every step stated plainly; and ravik reset.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "firmware_image.h"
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
    std::string type;
    std::string version;
    std::string out = "calib.bin";
    bool force = false;  // firmware: send an image whose bytes look wrong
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

// The size is looked at before the bytes are read, so a huge file is never loaded.
void check_firmware_image(const TransferOptions &o) {
    struct stat st {};
    stat(o.file.c_str(), &st);
    std::vector<uint8_t> bytes;
    if (uint64_t(st.st_size) <= kMaxFirmwareBytes) {
        std::ifstream f(o.file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    } else {
        bytes.resize(size_t(kMaxFirmwareBytes) + 1);
    }
    const std::string problem = firmware_image_problem(o.file, bytes, !o.force);
    if (!problem.empty()) usage_error(problem);
}

// The camera takes only a newer firmware; say so before anything is sent.
void check_firmware_version(ravik_dev_t *dev, uint16_t version) {
    uint16_t stored = 0;
    uint32_t size = 0;
    if (ravik_data_block_info(dev, 0, &stored, &size) != 1 || size == RAVIK_DATA_NONE) return;
    if (stored >= version)
        usage_error("the camera runs firmware version " + std::to_string(stored) +
                    "; --version must be newer (at least " + std::to_string(stored + 1) +
                    ") and name the image's own version");
    note("firmware: version %u on the camera, %u to be written", stored, version);
}

int run_download(const TransferOptions &o, bool firmware) {
    check_input(o.file);
    const uint8_t type = uint8_t(parse_unsigned(o.type, "block type", 0, 255));
    const uint16_t version = uint16_t(parse_unsigned(o.version, "version", 0, 0xFFFF));
    if (firmware) check_firmware_image(o);
    Device dev;
    if (firmware && type == 0) check_firmware_version(dev.get(), version);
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
        "newer than the camera's firmware version, see ravik info)");
    dl->add_option("file", d->file, "Data file")->required()->type_name("FILE");
    dl->add_option("-t,--type", d->type,
                   "Block type (0-255; 0 is the firmware: use ravik firmware)")
        ->type_name("UINT")
        ->required();
    dl->add_option("-v,--version", d->version, "Version of the new block (0-65535)")
        ->type_name("UINT")
        ->required();
    dl->footer(examples({"ravik download calib.bin --type 5 --version 3",
                         "ravik --simulate download table.bin -t 4 -v 2"}));
    cmds.push_back({dl, [d] { return run_download(*d, false); }});

    auto f = std::make_shared<TransferOptions>();
    f->type = "0";
    CLI::App *fw = app.add_subcommand(
        "firmware",
        "Upgrade the camera's firmware (block type 0; the board restarts, about "
        "20 s; do not unplug it). The image is checked first: its size, and "
        "that it is no other kind of file, text, an erased dump or random bytes");
    fw->add_option("file", f->file, "Firmware image")->required()->type_name("FILE");
    fw->add_option("-v,--version", f->version,
                   "Version of the image (0-65535), newer than the camera's (ravik info)")
        ->type_name("UINT")
        ->required();
    fw->add_option("-t,--type", f->type, "Block type of the image")
        ->type_name("UINT")
        ->capture_default_str();
    fw->add_flag("--force", f->force,
                 "Send an image whose bytes look random (compressed or encrypted on purpose)");
    fw->footer(examples({"ravik info                        # shows the firmware version",
                         "ravik firmware fw-v7.bin --version 7"}));
    cmds.push_back({fw, [f] { return run_download(*f, true); }});

    auto u = std::make_shared<TransferOptions>();
    CLI::App *ul =
        app.add_subcommand("upload", "Read a flash data block of the camera into a file");
    ul->add_option("-t,--type", u->type, "Block type (0-255)")->type_name("UINT")->required();
    ul->add_option("-o,--out", u->out, "File to write")->type_name("FILE")->capture_default_str();
    ul->footer(examples({"ravik upload --type 1 --out calib-backup.bin"}));
    cmds.push_back({ul, [u] { return run_upload(*u); }});
}

}  // namespace ravik::tool
