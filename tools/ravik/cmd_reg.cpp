// ravik reg read|write and ravik param get|set: registers and parameters of the camera.
#include "camera_info.h"
#include "commands.h"
#include "numbers.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr uint32_t kMaxRegisters = 4096;

struct RegOptions {
    std::string target = "1";
    std::string range;
    std::vector<std::string> values;
};

uint8_t target_of(const RegOptions &o) {
    return uint8_t(parse_unsigned(o.target, "register target", 0, 255));
}

int run_reg_read(const RegOptions &o) {
    const uint8_t target = target_of(o);
    const AddressRange r = parse_range(o.range, "register address", kMaxRegisters);
    Device dev;
    std::vector<uint32_t> v(r.count);
    if (!ravik_reg_batch_read(dev.get(), target, r.first, v.data(), uint16_t(r.count)))
        fail("the camera did not answer the register read (target " + std::to_string(target) +
             ", " + hex32(r.first) + ", " + std::to_string(r.count) + " registers)");
    nlohmann::json j = nlohmann::json::array();
    for (uint32_t i = 0; i < r.count; ++i) {
        j.push_back({{"target", target}, {"address", r.first + i}, {"value", v[i]}});
        say("%s = %s (%u)", hex32(r.first + i).c_str(), hex32(v[i]).c_str(), v[i]);
    }
    if (globals().json) print_json(j);
    return kExitOk;
}

int run_reg_write(const RegOptions &o) {
    const uint8_t target = target_of(o);
    const uint32_t first = uint32_t(parse_unsigned(o.range, "register address", 0, 0xFFFFFFFFu));
    if (o.values.size() > kMaxRegisters)
        usage_error("at most " + std::to_string(kMaxRegisters) + " values in one write");
    if (uint64_t(first) + o.values.size() - 1 > 0xFFFFFFFFu)
        usage_error("the values run past register 0xFFFFFFFF");
    std::vector<uint32_t> v;
    for (const auto &s : o.values)
        v.push_back(uint32_t(parse_unsigned(s, "register value", 0, 0xFFFFFFFFu)));
    Device dev;
    if (!ravik_reg_batch_write(dev.get(), target, first, v.data(), uint16_t(v.size())))
        fail("the camera refused the register write (target " + std::to_string(target) + ", " +
             hex32(first) + ", " + std::to_string(v.size()) + " registers)");
    if (globals().json)
        print_json({{"target", target}, {"address", first}, {"written", v.size()}});
    else
        say("wrote %zu register%s from %s (target %u)", v.size(), v.size() == 1 ? "" : "s",
            hex32(first).c_str(), target);
    return kExitOk;
}

struct ParamOptions {
    std::vector<std::string> ids;
    std::string id;
    std::vector<std::string> values;
    int width = 1;
};

std::string bytes_hex(const ravik_param_item_t &p) {
    std::string s;
    char b[4];
    for (int i = 0; i < p.param_val_len; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p.param_val[i]);
        s += b;
    }
    return s;
}

std::string printable(const ravik_param_item_t &p) {
    std::string s;
    for (int i = 0; i < p.param_val_len && p.param_val[i]; ++i) {
        const char c = char(p.param_val[i]);
        if (c < 0x20 || c > 0x7E) return "";
        s += c;
    }
    return s;
}

int run_param_get(const ParamOptions &o) {
    std::vector<ravik_param_item_t> items;
    for (const auto &s : o.ids) {
        ravik_param_item_t it{};
        it.param_id = uint32_t(parse_unsigned(s, "parameter id", 0, 255));
        it.param_val_len = RAVIK_PARAM_VAL_MAX;
        items.push_back(it);
    }
    Device dev;
    nlohmann::json j = nlohmann::json::array();
    for (auto &it : items) {
        if (!ravik_param_batch_get(dev.get(), &it, 1))
            fail("the camera refused to read parameter " + std::to_string(it.param_id));
        // A camera answers an id it does not know with an empty value.
        if (it.param_val_len == 0)
            usage_error("the camera has no parameter " + std::to_string(it.param_id) +
                        " (it returned no value)");
        const std::string text = printable(it);
        j.push_back({{"id", it.param_id},
                     {"length", it.param_val_len},
                     {"bytes", std::vector<uint8_t>(it.param_val, it.param_val + it.param_val_len)},
                     {"text", text}});
        say("param %3u (%2u bytes): %s%s%s%s", it.param_id, it.param_val_len, bytes_hex(it).c_str(),
            text.empty() ? "" : "  \"", text.c_str(), text.empty() ? "" : "\"");
    }
    if (globals().json) print_json(j);
    return kExitOk;
}

int run_param_set(const ParamOptions &o) {
    ravik_param_item_t it{};
    it.param_id = uint32_t(parse_unsigned(o.id, "parameter id", 0, 255));
    if (o.width != 1 && o.width != 2 && o.width != 4)
        usage_error("--width " + std::to_string(o.width) + " is not 1, 2 or 4");
    const size_t len = o.values.size() * size_t(o.width);
    if (len > RAVIK_PARAM_VAL_MAX)
        usage_error("a parameter value holds at most 18 bytes (" + std::to_string(len) + " given)");
    const uint64_t max = o.width == 4 ? 0xFFFFFFFFu : (1u << (8 * o.width)) - 1;
    size_t pos = 0;
    for (const auto &s : o.values) {
        const uint64_t v = parse_unsigned(s, "parameter value", 0, max);
        for (int b = 0; b < o.width; ++b) it.param_val[pos++] = uint8_t(v >> (8 * b));
    }
    it.param_val_len = uint8_t(len);
    Device dev;
    if (!ravik_param_batch_set(dev.get(), &it, 1))
        fail("the camera refused parameter " + std::to_string(it.param_id));
    if (globals().json)
        print_json({{"id", it.param_id}, {"length", it.param_val_len}});
    else
        say("param %u set (%u bytes): %s", it.param_id, it.param_val_len, bytes_hex(it).c_str());
    return kExitOk;
}

}  // namespace

void add_reg(CLI::App &app, Commands &cmds) {
    CLI::App *reg = app.add_subcommand("reg", "Read or write registers (hex or decimal)");
    reg->require_subcommand(1);
    reg->footer(examples({"ravik reg read 0x80-0x85", "ravik reg read 133 --target 1",
                          "ravik reg write 0x85 0x03", "ravik reg write 0x9E 0 1 0x2C --target 1",
                          "ravik reg read 0:16 --target 2 --json"}));
    auto r = std::make_shared<RegOptions>();
    CLI::App *rd = reg->add_subcommand("read", "Read registers: ADDR, FIRST-LAST or FIRST:COUNT");
    rd->add_option("range", r->range, "Address or range")->required()->type_name("ADDR");
    rd->add_option("-t,--target", r->target, "Register target (1: the chip's bus)")
        ->type_name("UINT")
        ->capture_default_str();
    rd->footer(examples({"ravik reg read 0x85", "ravik reg read 0x80-0x8F --json"}));
    cmds.push_back({rd, [r] { return run_reg_read(*r); }});
    auto w = std::make_shared<RegOptions>();
    CLI::App *wr =
        reg->add_subcommand("write", "Write VALUE... to consecutive registers from ADDR");
    wr->add_option("address", w->range, "First register")->required()->type_name("ADDR");
    wr->add_option("values", w->values, "32-bit values")->required()->type_name("VALUE...");
    wr->add_option("-t,--target", w->target, "Register target (1: the chip's bus)")
        ->type_name("UINT")
        ->capture_default_str();
    wr->footer(examples({"ravik reg write 0x85 3", "ravik reg write 160 0 1 0x2C 0x0F"}));
    cmds.push_back({wr, [w] { return run_reg_write(*w); }});
}

void add_param(CLI::App &app, Commands &cmds) {
    CLI::App *param = app.add_subcommand("param", "Read or set camera parameters");
    param->require_subcommand(1);
    param->footer(examples({"ravik param get 2 3 5", "ravik param get 15 --json",
                            "ravik param set 13 700 --width 2", "ravik param set 0 0"}));
    auto g = std::make_shared<ParamOptions>();
    CLI::App *get = param->add_subcommand("get", "Read parameters by id (0 to 255)");
    get->add_option("ids", g->ids, "Parameter ids")->required()->type_name("ID...");
    get->footer(examples({"ravik param get 3", "ravik param get 7 8 15 --json"}));
    cmds.push_back({get, [g] { return run_param_get(*g); }});
    auto s = std::make_shared<ParamOptions>();
    CLI::App *set = param->add_subcommand("set", "Set a parameter: values packed little-endian");
    set->add_option("id", s->id, "Parameter id")->required()->type_name("ID");
    set->add_option("values", s->values, "Values")->required()->type_name("VALUE...");
    set->add_option("-w,--width", s->width, "Bytes per value: 1, 2 or 4")->capture_default_str();
    set->footer(examples({"ravik param set 13 700 --width 2", "ravik param set 0 9"}));
    cmds.push_back({set, [s] { return run_param_set(*s); }});
}

}  // namespace ravik::tool
