// The arctangent table of the sine method as eight polynomials, for the vector kernels (see
// calc_kernel.cpp, which checks them against the table).
#pragma once

namespace epc {

// The arctangent table as eight polynomials of degree 4, one per 512 entries, in the position t
// within the piece: atanLUT[i] = round(P(t)) for every i, which sineKernelTableChanged checks
// against the table itself. A gather of eight table entries is slow on many processors; this is
// a handful of multiply-adds.
inline constexpr int kAtanPieces = 8;
inline constexpr int kAtanPieceShift = 9;
alignas(32) inline constexpr float kAtanPoly[5][kAtanPieces] = {
    {0x1.bf16dcp-14f, 0x1.28f28ep+9f, 0x1.247d86p+10f, 0x1.ac58c6p+10f, 0x1.14c70ep+11f,
     0x1.4d7474p+11f, 0x1.8021a2p+11f, 0x1.ad17ap+11f},
    {0x1.2a7c9ep+0f, 0x1.25e4ap+0f, 0x1.18ec0cp+0f, 0x1.05ac56p+0f, 0x1.dd8944p-1f, 0x1.ad3aa4p-1f,
     0x1.7dffb8p-1f, 0x1.520a2cp-1f},
    {0x1.777aap-24f, -0x1.210e7p-15f, -0x1.087c32p-14f, -0x1.585f56p-14f, -0x1.7e563ep-14f,
     -0x1.821afap-14f, -0x1.6ef0c8p-14f, -0x1.4f353ap-14f},
    {-0x1.96202ap-26f, -0x1.6f546ap-26f, -0x1.0e9366p-26f, -0x1.31a71ap-27f, -0x1.7baa12p-29f,
     0x1.cb7a0cp-30f, 0x1.28b002p-28f, 0x1.7d50bp-28f},
    {0x1.22e17cp-40f, 0x1.76a3f4p-39f, 0x1.ce94a6p-39f, 0x1.a2c796p-39f, 0x1.31e68cp-39f,
     0x1.70f1b8p-40f, 0x1.5cd12ep-41f, 0x1.60c724p-43f}};

}  // namespace epc
