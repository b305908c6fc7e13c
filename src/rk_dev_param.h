// The single routines behind ravik_param_batch_set/get, without the busy flag: for steps that
// run inside another public call (the open and its calibration step), whose caller holds it.
#pragma once

#include "ravik/ravik_types.h"

bool rk_param_set_items(ravik_dev_t *dev, const ravik_param_item_t *items, int count);
bool rk_param_get_items(ravik_dev_t *dev, ravik_param_item_t *items, int count);
