// Operation table of the EPC660/EPC635 driver, without operations for now: the registry still
// recognises E1 and E2 cameras, and every caller treats an empty slot as "not offered".
#include "rk_drv.h"

extern const ravik_drv_op_t g_ravik_driver_op_epc = {};
