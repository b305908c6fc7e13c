// Image rows of the readout lines. The chip reads its halves from the middle outwards: with two
// halves, readout line y holds rows h/2 - 1 - y and h/2 + y; with one, row h - 1 - y. A decode's
// later runs cut their bands along the same lines as the calculation's run, so that each thread
// goes on with the rows it has just written, in its own processor's caches.
#pragma once

namespace epc {

// Row ranges [from, to): the upper piece, then the lower one (empty with one half).
struct ReadoutRows {
    int from[2];
    int to[2];
};

// Rows of readout lines [y0, y1) in an image of h rows read in `halves` (1 or 2) halves.
inline ReadoutRows readoutLineRows(int y0, int y1, int h, int halves) {
    if (halves == 2) return {{h / 2 - y1, h / 2 + y0}, {h / 2 - y0, h / 2 + y1}};
    return {{h - y1, 0}, {h - y0, 0}};
}

// Rows of band b of `bands` cut along `lines` readout lines, as the calculation cuts them.
inline ReadoutRows readoutBandRows(int b, int bands, int lines, int h, int halves) {
    const long y0 = static_cast<long>(lines) * b / bands;
    const long y1 = static_cast<long>(lines) * (b + 1) / bands;
    return readoutLineRows(static_cast<int>(y0), static_cast<int>(y1), h, halves);
}

}  // namespace epc
