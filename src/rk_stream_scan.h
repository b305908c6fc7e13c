// Stream framer helpers that look for a header inside payload bytes: after bytes were lost, the
// next header arrives where the framer still counts payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rk_stream.h"

// Copies n bytes from src to dst while looking for a valid header whose idx is `idx` (or one of
// the next 15: headers may have been lost with the bytes before it), starting
// at most n - 36 bytes in (a header cut by the end of src is not looked at). Returns the
// header's offset in src, after copying only the bytes before it, or n when there is none and
// all n bytes were copied.
size_t rk_stream_copy_until_hdr(uint8_t *dst, const uint8_t *src, size_t n, uint16_t idx);
// The same search without a copy.
size_t rk_stream_find_hdr(const uint8_t *p, size_t n, uint16_t idx);
