/* libravik: host library for a USB time-of-flight depth camera. Include this header only.
 *
 * Every function states, in this order:
 *   Returns:  each result value and when it comes.
 *   Threads:  the threads it may be called from, and the thread its callbacks run on.
 *   Pointers: who owns each pointer argument or result, and for how long.
 * Common rules, so that the declarations need not repeat them:
 * - The library runs on the application's threads; each open device has one USB event thread
 *   of its own, which never runs application code. Callbacks run on the thread of the call
 *   that delivers them.
 * - One call per handle at a time: the library does not order two calls on the same handle.
 *   Exceptions: ravik_cap_stop and ravik_dev_close may come from another thread while a call
 *   runs (they end a waiting fetch or wait), and the decodes, point clouds and filter calls,
 *   which the library serialises per camera.
 * - Buffers passed in stay the caller's; the library reads or fills them during the call only
 *   and keeps no pointer to them. Lengths count the element type of the buffer (bytes for
 *   uint8_t, floats for float).
 * - A call on a handle that is not open, or whose close has begun, does nothing and returns its
 *   failure (false, -1 or 0 as stated). */
#ifndef RAVIK_H
#define RAVIK_H

#include "ravik_data.h"
#include "ravik_dev.h"
#include "ravik_image.h"
#include "ravik_lib.h"
#include "ravik_types.h"

#endif
