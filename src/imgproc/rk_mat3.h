// 3x3 matrices of doubles, row by row, on the heap. Creation returns none when memory runs out.
#pragma once

// A new matrix: a copy of src, or all zero when src is none.
double *mat3_create(const double *src);
void mat3_free(double *m);
// Sets m to the identity; with m none, creates an identity matrix.
double *mat3_identity(double *m);
// Copies src into dst; returns dst.
double *mat3_set(const double *src, double *dst);
// Writes the inverse of m into dst (or into m itself when dst is none) and returns it; with a
// zero determinant the target is left unchanged and false is returned through ok (if given).
double *mat3_inverse(double *m, double *dst, bool *ok = nullptr);
// out = m x v (out may not alias v).
void mat3_mul_vec(const double *m, const double *v, double *out);
