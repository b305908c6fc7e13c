// Library-wide logging: one call per message, stamped with local time and thread id.
#pragma once

#include <cstdint>

namespace rk {
enum : uint32_t { LOG_TRC = 0, LOG_DBG = 1, LOG_INF = 2, LOG_WRN = 3, LOG_ERR = 4, LOG_OFF = 5 };
enum : uint32_t { LOG_TARGET_CONSOLE = 0, LOG_TARGET_FILE = 1, LOG_TARGET_SPARE = 2 };
}  // namespace rk

void rk_log(uint32_t level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool rk_log_enable(uint32_t target, uint32_t level, const char *name);
void rk_log_disable();

// Threshold of an output target (0 console, 1 file, 2 spare); 5 for targets above 2.
uint32_t rk_log_level(uint32_t target);
// Name of the log file last opened ("" when none).
const char *rk_log_file_name();
bool rk_log_file_open();

// Level/tag pairs, so callers cannot pass a tag that does not match its level.
#define RK_TRC rk::LOG_TRC, "TRC"
#define RK_DBG rk::LOG_DBG, "DBG"
#define RK_INF rk::LOG_INF, "INF"
#define RK_WRN rk::LOG_WRN, "WRN"
#define RK_ERR rk::LOG_ERR, "ERR"
