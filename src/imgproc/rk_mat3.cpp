// 3x3 matrix helpers for the lens model.
#include "imgproc/rk_mat3.h"

#include <cstdlib>
#include <cstring>

// Creates, copies, inverts and applies 3x3 matrices held as nine consecutive doubles. Matrices
// from mat3_create, or from mat3_identity called with none, belong to the caller and go back
// through mat3_free; the other functions work on memory the caller supplies.
double *mat3_create(const double *src) {
    auto *m = static_cast<double *>(std::calloc(9, sizeof(double)));
    if (m && src) std::memcpy(m, src, 9 * sizeof(double));
    return m;
}

void mat3_free(double *m) {
    std::free(m);
}

double *mat3_identity(double *m) {
    if (!m) m = mat3_create(nullptr);
    if (!m) return nullptr;
    for (int i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
    return m;
}

double *mat3_set(const double *src, double *dst) {
    if (src && dst && src != dst) std::memcpy(dst, src, 9 * sizeof(double));
    return dst;
}

double *mat3_inverse(double *m, double *dst, bool *ok) {
    if (ok) *ok = false;
    if (!m) return dst;
    double *out = dst ? dst : m;
    // The inverse is the transposed cofactor matrix divided by the determinant. It is built in a
    // local array and copied out at the end, so dst may be m itself. Only a determinant of exactly
    // 0 is refused.
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[3], e = m[4], f = m[5];
    const double g = m[6], h = m[7], k = m[8];
    const double c00 = e * k - f * h, c01 = f * g - d * k, c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    if (det == 0.0) return out;
    const double r = 1.0 / det;
    const double inv[9] = {c00 * r, (c * h - b * k) * r, (b * f - c * e) * r,
                           c01 * r, (a * k - c * g) * r, (c * d - a * f) * r,
                           c02 * r, (b * g - a * h) * r, (a * e - b * d) * r};
    std::memcpy(out, inv, sizeof inv);
    if (ok) *ok = true;
    return out;
}

void mat3_mul_vec(const double *m, const double *v, double *out) {
    for (int i = 0; i < 3; ++i)
        out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
}
