/* libravik: host library for a USB time-of-flight depth camera. Include this header only. */
#ifndef RAVIK_H
#define RAVIK_H

#include "ravik_data.h"
#include "ravik_dev.h"
#include "ravik_image.h"
#include "ravik_lib.h"
#include "ravik_types.h"

#endif
