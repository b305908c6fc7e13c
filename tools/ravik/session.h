// The library session (start-up, log options), the virtual camera of --simulate, and the
// selection and opening of the camera that a subcommand works on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ravik/ravik.h"

namespace ravik::sim {
class Testbed;
}

namespace ravik::tool {

// ravik_init/ravik_uninit with the levels and log file of the global options.
class Library {
  public:
    Library();
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

// Product string of a virtual camera kind ("epc660", "epc635", "opt8241"); throws a usage
// error for anything else.
std::string simulated_product(const std::string &kind);

// The kinds of a comma-separated --simulate list; throws a usage error for an unknown one.
std::vector<std::string> simulated_kinds(const std::string &kinds);

// Puts the virtual cameras of --simulate (one per kind, on ports 1, 2, ...) on an emulated bus. The
// process must already run under umockdev-wrapper (see ensure_emulated_bus).
class Simulation {
  public:
    Simulation(const std::string &kinds, const std::string &scene);
    ~Simulation();
    sim::Testbed &testbed() { return *tb_; }

  private:
    std::unique_ptr<sim::Testbed> tb_;
};

// Re-runs the program under umockdev-wrapper when it does not run there yet (only returns when
// it already does); throws Error when the wrapper is missing.
void ensure_emulated_bus(int argc, char **argv);

std::vector<ravik_dev_t> list_cameras();

// The camera of --device and --serial (or the first one), open for the lifetime of the object.
class Device {
  public:
    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    ravik_dev_t *get() { return dev_; }
    ravik_dev_t *operator->() { return dev_; }
    std::string location() const;

  private:
    ravik_dev_t handle_{};
    ravik_dev_t *dev_ = nullptr;
};

std::string serial_text(const ravik_dev_t &d);
// The chip driver's name by the product's middle field ("OPT8241", "EPC660", "EPC635").
std::string chip_driver_name(const char *product);
const char *speed_name(int code);

}  // namespace ravik::tool
