// Frame files: headers, value formats, appending and reading frame after frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ravik/ravik.h"
#include "support/open_dev.h"

namespace {

// The stream owns the descriptor: closing f also closes fd and removes the temporary file. The
// code under test works on fd directly, so nothing may be written through f, whose buffering would
// upset the order of the bytes.
struct TmpFile {
    FILE *f = tmpfile();
    // Members are initialised in declaration order, so f has to stay declared before fd.
    int fd = f ? fileno(f) : -1;
    ~TmpFile() {
        if (f) fclose(f);
    }
    // Reads with pread from position 0, which leaves the file offset alone. Saves and loads depend
    // on that offset, so a test can inspect the file between two calls without disturbing them.
    std::string bytes() const {
        struct stat st {};
        fstat(fd, &st);
        std::string s(static_cast<size_t>(st.st_size), '\0');
        EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
        return s;
    }
    // Writes raw bytes at the current offset, for files that the save functions would not produce.
    // The ASSERT inside needs a void function and leaves just this helper, not the calling test.
    void put(const std::string &s) {
        ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void rewind() { lseek(fd, 0, SEEK_SET); }
};

bool has(const std::string &log, const std::string &text) {
    return log.find(text) != std::string::npos;
}

TEST(FrameFile, RoundTripInEveryFormat) {
    // The values show how each format loses precision. As U16 or U32, 1.2345 is stored as 1234 and
    // comes back as 1.234, cut and not rounded. Even 65.5 becomes 65500, which still fits in 16
    // bits.
    const std::vector<float> dist = {1.2345f, 65.4f, 0.0f, 3.0f, 65.3f, 65.5f};
    // Gray is stored without scaling and its fraction is dropped, so 12.5 becomes 12. In U8 just
    // the low byte survives: 300 becomes 300 - 256 = 44 and 65535 becomes 255, so large values
    // wrap and do not saturate.
    const std::vector<float> gray = {300.7f, 0.0f, 255.9f, 1.0f, 65535.0f, 12.5f};
    struct Case {
        bool distance;
        int format;
        const char *header;
        size_t value_bytes;
        std::vector<float> loaded;
    };
    const Case cases[] = {
        {true, RAVIK_FRAME_SAVE_F32, "RK_DIST,F32,3,2\n", 4, dist},
        {true,
         RAVIK_FRAME_SAVE_U32,
         "RK_DIST,U32,3,2\n",
         4,
         {1.234f, 65.4f, 0.0f, 3.0f, 65.3f, 65.5f}},
        {true,
         RAVIK_FRAME_SAVE_U16,
         "RK_DIST,U16,3,2\n",
         2,
         {1.234f, 65.4f, 0.0f, 3.0f, 65.3f, 65.5f}},
        {false, RAVIK_FRAME_SAVE_U16, "RK_GRAY,U16,3,2\n", 2, {300, 0, 255, 1, 65535, 12}},
        {false, RAVIK_FRAME_SAVE_U8, "RK_GRAY,U8,3,2\n", 1, {44, 0, 255, 1, 255, 12}},
    };
    for (const Case &c : cases) {
        TmpFile t;
        const bool saved = c.distance
                               ? ravik_frame_save_distance(t.fd, c.format, dist.data(), 6, 3, 2)
                               : ravik_frame_save_gray(t.fd, c.format, gray.data(), 6, 3, 2);
        ASSERT_TRUE(saved) << c.header;
        const std::string file = t.bytes();
        ASSERT_EQ(file.substr(0, strlen(c.header)), c.header);
        // The exact size rules out padding or a second header: the U16 distance file has 16 header
        // characters plus 6 * 2 bytes, 28 in total.
        EXPECT_EQ(file.size(), strlen(c.header) + 6 * c.value_bytes) << c.header;

        // Saving leaves the offset at the end of the data, so the load needs the file moved back
        // to its header.
        t.rewind();
        // Two slots more than the frame needs; the -1 left in out[6] shows that the load stops
        // after 6 values.
        std::vector<float> out(8, -1);
        int w = 0, h = 0;
        const int n = c.distance ? ravik_frame_load_distance(t.fd, out.data(), 8, &w, &h)
                                 : ravik_frame_load_gray(t.fd, out.data(), 8, &w, &h);
        ASSERT_EQ(n, 6) << c.header;
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        // The comparison is exact, so turning millimetres back into metres must give the very
        // float that the literal denotes.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], c.loaded[i]) << c.header << " @" << i;
        EXPECT_EQ(out[6], -1.0f);
    }
}

TEST(FrameFile, StoredMillimetres) {
    TmpFile t;
    const float v[2] = {1.2345f, 65.4f};
    ASSERT_TRUE(ravik_frame_save_distance(t.fd, RAVIK_FRAME_SAVE_U16, v, 2, 2, 1));
    const std::string file = t.bytes();
    const std::string data = file.substr(strlen("RK_DIST,U16,2,1\n"));
    ASSERT_EQ(data.size(), 4u);
    // The low byte comes first: 1234 is 0x04D2, stored as D2 04. The casts to uint8_t matter
    // because a plain char may be signed, and D2 would then sign-extend and spoil the OR.
    EXPECT_EQ(static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8, 1234);
    EXPECT_EQ(static_cast<uint8_t>(data[2]) | static_cast<uint8_t>(data[3]) << 8, 65400);
}

TEST(FrameFile, FullSizeFramesAndWholeFramesOnly) {
    TmpFile t;
    // 192000 floats are two and a half frames of 76800.
    std::vector<float> dist(76800 * 5 / 2);
    // The pattern repeats every 5000 values, and 76800 is no multiple of that: the second frame
    // starts at 1.8 and the first at 0. Loading the same frame twice would therefore be noticed.
    for (size_t i = 0; i < dist.size(); ++i) dist[i] = static_cast<float>(i % 5000) / 1000.0f;
    ASSERT_TRUE(ravik_frame_save_distance(t.fd, RAVIK_FRAME_SAVE_F32, dist.data(),
                                          static_cast<int>(dist.size()), 320, 240));
    const std::string file = t.bytes();
    ASSERT_EQ(file.substr(0, 20), "RK_DIST,F32,320,240\n");
    EXPECT_EQ(file.size(), 20u + 2 * 307200u);  // 2.5 frames given, 2 written

    t.rewind();
    std::vector<float> out(76800);
    for (int frame = 0; frame < 2; ++frame) {
        // Width and height may be null when the caller does not need them.
        ASSERT_EQ(ravik_frame_load_distance(t.fd, out.data(), 76800, nullptr, nullptr), 76800);
        for (size_t i = 0; i < 76800; ++i) ASSERT_EQ(out[i], dist[frame * 76800 + i]) << i;
    }
    LogCapture log;
    // Both frames have been consumed, so this read gets 0 bytes of the 307200 it wants and the
    // load returns 0.
    EXPECT_EQ(ravik_frame_load_distance(t.fd, out.data(), 76800, nullptr, nullptr), 0);
    EXPECT_TRUE(has(log.take(),
                    "[ERR] [ravik_frame_load_distance] read 307200 date failed: "
                    "ret= 0\n"));
}

TEST(FrameFile, LaterSavesAppendFrames) {
    TmpFile t;
    const float a[2] = {1.0f, 2.0f}, b[2] = {3.0f, 4.0f};
    ASSERT_TRUE(ravik_frame_save_gray(t.fd, RAVIK_FRAME_SAVE_U8, a, 2, 2, 1));
    // b holds two floats although 5 is passed, so the save must limit itself to the 2 x 1 frame
    // and read no further. As the offset is past the start, no second header is written.
    ASSERT_TRUE(ravik_frame_save_gray(t.fd, RAVIK_FRAME_SAVE_U8, b, 5, 2, 1));  // one frame at most
    EXPECT_EQ(t.bytes(), std::string("RK_GRAY,U8,2,1\n\x01\x02\x03\x04", 19));

    t.rewind();
    float out[2];
    int w = 0, h = 0;
    ASSERT_EQ(ravik_frame_load_gray(t.fd, out, 2, &w, &h), 2);
    EXPECT_EQ(out[1], 2.0f);
    // No header stands at this offset; the bytes must still be read as 2 x 1 U8, the layout given
    // at the start of the file.
    ASSERT_EQ(ravik_frame_load_gray(t.fd, out, 2, &w, &h), 2);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(w, 2);
}

TEST(FrameFile, AppendingDescriptorOnANonEmptyFileWritesNoHeader) {
    char path[] = "/tmp/ravik-frame-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const float v[1] = {2.0f};
    ASSERT_TRUE(ravik_frame_save_distance(fd, RAVIK_FRAME_SAVE_U16, v, 1, 1, 1));
    close(fd);
    // A descriptor freshly opened with O_APPEND reports offset 0 even though its writes go to the
    // end. The current offset alone would make this file look empty, so the save has to take the
    // file's real end into account. Being write-only, the descriptor cannot be used to look for an
    // existing header.
    const int afd = open(path, O_WRONLY | O_APPEND);
    ASSERT_GE(afd, 0);
    ASSERT_TRUE(ravik_frame_save_distance(afd, RAVIK_FRAME_SAVE_U16, v, 1, 1, 1));
    close(afd);
    struct stat st {};
    stat(path, &st);
    // One header followed by two U16 values of 2 bytes each.
    EXPECT_EQ(st.st_size, static_cast<off_t>(strlen("RK_DIST,U16,1,1\n") + 4));
    unlink(path);
}

// Appending moves only writes to the end; reading from offset 0 starts at the header.
TEST(FrameFile, AppendingDescriptorAtTheStartReadsTheHeader) {
    char path[] = "/tmp/ravik-frame-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const float v[2] = {1.5f, 2.5f};
    ASSERT_TRUE(ravik_frame_save_distance(fd, RAVIK_FRAME_SAVE_F32, v, 2, 2, 1));
    const float g[2] = {7, 9};
    close(fd);
    const int afd = open(path, O_RDWR | O_APPEND);
    ASSERT_GE(afd, 0);
    float out[2] = {0, 0};
    int w = 0, h = 0;
    EXPECT_EQ(ravik_frame_load_distance(afd, out, 2, &w, &h), 2);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], 2.5f);
    // Saving on it still appends a frame without a header.
    lseek(afd, 0, SEEK_SET);
    ASSERT_TRUE(ravik_frame_save_distance(afd, RAVIK_FRAME_SAVE_F32, g, 2, 2, 1));
    close(afd);
    struct stat st {};
    stat(path, &st);
    EXPECT_EQ(st.st_size, static_cast<off_t>(strlen("RK_DIST,F32,2,1\n") + 16));
    unlink(path);
}

// A frame cut short by the end of the file fails without touching the caller's buffer, also
// when the frame is longer than what one read takes.
TEST(FrameFile, ShortLastFrameLeavesTheDestinationAlone) {
    struct Case {
        const char *kind;
        int value_bytes;
        bool distance;
    };
    const Case cases[] = {{"RK_DIST,F32", 4, true},
                          {"RK_DIST,U32", 4, true},
                          {"RK_DIST,U16", 2, true},
                          {"RK_GRAY,U16", 2, false},
                          {"RK_GRAY,U8", 1, false}};
    constexpr int kWidth = 100000;
    for (const Case &c : cases) {
        TmpFile t;
        t.put(std::string(c.kind) + "," + std::to_string(kWidth) + ",1\n");
        t.put(std::string(static_cast<size_t>(kWidth - 1) * c.value_bytes, '\x05'));
        t.rewind();
        std::vector<float> out(kWidth, -1.0f);
        const int n = c.distance
                          ? ravik_frame_load_distance(t.fd, out.data(), kWidth, nullptr, nullptr)
                          : ravik_frame_load_gray(t.fd, out.data(), kWidth, nullptr, nullptr);
        EXPECT_EQ(n, 0) << c.kind;
        EXPECT_EQ(std::count(out.begin(), out.end(), -1.0f), kWidth) << c.kind;
    }
}

TEST(FrameFile, ShortDestinationStillConsumesTheWholeFrame) {
    TmpFile t;
    const float v[6] = {1, 2, 3, 4, 5, 6};
    // Six values at 3 x 1 make two frames.
    ASSERT_TRUE(ravik_frame_save_distance(t.fd, RAVIK_FRAME_SAVE_F32, v, 6, 3, 1));
    t.rewind();
    float out[2] = {0, 0};
    EXPECT_EQ(ravik_frame_load_distance(t.fd, out, 2, nullptr, nullptr), 2);
    EXPECT_EQ(out[1], 2.0f);
    // The first load delivered 1 and 2 and dropped 3. This one must begin at 4; had the first
    // consumed just the two values it returned, out[0] would be 3.
    EXPECT_EQ(ravik_frame_load_distance(t.fd, out, 2, nullptr, nullptr), 2);
    EXPECT_EQ(out[0], 4.0f);
    int w = 0, h = 0;
    // With no data left, the size outputs are not touched, so w keeps its 0.
    EXPECT_EQ(ravik_frame_load_distance(t.fd, nullptr, 0, &w, &h), 0);  // at the end now
    EXPECT_EQ(w, 0);
}

// Loads from the two files alternate, so a layout remembered from the gray file must not be
// applied to the distance file, or the other way round.
TEST(FrameFile, DistanceAndGrayHeadersAreKeptApart) {
    TmpFile d, g;
    const float dv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float gv[2] = {9, 10};
    ASSERT_TRUE(ravik_frame_save_distance(d.fd, RAVIK_FRAME_SAVE_U32, dv, 8, 2, 2));
    ASSERT_TRUE(ravik_frame_save_gray(g.fd, RAVIK_FRAME_SAVE_U16, gv, 2, 1, 2));
    d.rewind();
    g.rewind();
    float out[4];
    int w, h;
    ASSERT_EQ(ravik_frame_load_distance(d.fd, out, 4, &w, &h), 4);
    ASSERT_EQ(ravik_frame_load_gray(g.fd, out, 4, &w, &h), 2);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(out[1], 10.0f);
    ASSERT_EQ(ravik_frame_load_distance(d.fd, out, 4, &w, &h), 4);  // 2 x 2 U32 still
    // The gray load set w to 1, so finding 2 shows that a load reports the size even when no
    // header stands at its offset.
    EXPECT_EQ(w, 2);
    EXPECT_EQ(out[0], 5.0f);
}

TEST(FrameFile, HeaderIsOnlyReadAtTheStart) {
    TmpFile t;
    const float v[2] = {1, 2};
    ASSERT_TRUE(ravik_frame_save_gray(t.fd, RAVIK_FRAME_SAVE_U8, v, 2, 2, 1));
    t.put("RK_GRAY,U8,9,9\n");  // not a header here: frames of 2 bytes follow the first
    t.rewind();
    float out[2];
    int w = 0, h = 0;
    ASSERT_EQ(ravik_frame_load_gray(t.fd, out, 2, &w, &h), 2);
    ASSERT_EQ(ravik_frame_load_gray(t.fd, out, 2, &w, &h), 2);
    // The text is taken as pixel data, so its first two bytes come back as the character codes 82
    // and 75.
    EXPECT_EQ(out[0], 'R');
    EXPECT_EQ(out[1], 'K');
    EXPECT_EQ(w, 2);
}

TEST(FrameFile, UnknownHeadersReadNothing) {
    const std::string cases[] = {
        "",
        "RK_DEPTH,F32,2,1\n",
        "RK_DIST,F64,2,1\n",
        "RK_GRAY,U8,2,1\n",  // a gray header in a distance load
        "RK_DIST,F32,2\n",
        "RK_DIST,F32,0,1\n",
        "RK_DIST,F32,2,-1\n",
        "RK_DIST,F32,-2,-1\n",
        "RK_DIST,F32,99999999999,1\n",
        "RK_DIST,U16,46341,46341\n",  // 4.3 GB frame
        "RK_DIST,F32,65536,65536\n",
        "RK_DIST,F32,2147483647,2147483647\n",  // its byte count beyond 64 bits
        std::string(300, 'x'),
    };
    for (const std::string &hdr : cases) {
        TmpFile t;
        t.put(hdr + std::string(64, '\0'));
        t.rewind();
        float out[16] = {};
        int w = 7, h = 7;
        LogCapture log;
        EXPECT_EQ(ravik_frame_load_distance(t.fd, out, 16, &w, &h), 0) << hdr;
        EXPECT_EQ(ravik_frame_load_distance(t.fd, out, 16, &w, &h), 0) << hdr;  // later calls too
        EXPECT_TRUE(has(log.take(),
                        "[ERR] [ravik_frame_load_distance] faile to load RK file "
                        "header\n"))
            << hdr;
        EXPECT_EQ(w, 7);
    }
}

TEST(FrameFile, TextAfterTheNumbersIsIgnored) {
    TmpFile t;
    t.put("RK_DIST,U16,2,1,comment\n");
    // E8 03 is 1000 and D0 07 is 2000, read back as 1.0 and 2.0. Getting these values shows that
    // the data begins after the newline and not after the last number.
    t.put(std::string("\xE8\x03\xD0\x07", 4));
    t.rewind();
    float out[2];
    ASSERT_EQ(ravik_frame_load_distance(t.fd, out, 2, nullptr, nullptr), 2);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);
}

TEST(FrameFile, ShortFrame) {
    TmpFile t;
    t.put("RK_GRAY,U16,4,3\n");
    // Ten bytes would be five complete U16 values, but 4 x 3 needs 24 bytes. An incomplete frame
    // yields 0, not a partial count.
    t.put(std::string(10, '\x01'));
    t.rewind();
    float out[12];
    LogCapture log;
    EXPECT_EQ(ravik_frame_load_gray(t.fd, out, 12, nullptr, nullptr), 0);
    EXPECT_TRUE(has(log.take(), "[ERR] [ravik_frame_load_gray] read 24 date failed: ret= 10\n"));
}

TEST(FrameFile, SaveRefusals) {
    TmpFile t;
    const float v[4] = {1, 2, 3, 4};
    LogCapture log;
    EXPECT_FALSE(ravik_frame_save_distance(t.fd, RAVIK_FRAME_SAVE_U8, v, 4, 2, 2));
    EXPECT_FALSE(ravik_frame_save_distance(t.fd, -1, v, 4, 2, 2));
    EXPECT_FALSE(ravik_frame_save_distance(t.fd, RAVIK_FRAME_SAVE_F32, v, 4, 0, 2));
    // The product -2 * -2 equals the 4 values given, so checking just the product would let this
    // size through.
    EXPECT_FALSE(ravik_frame_save_distance(t.fd, RAVIK_FRAME_SAVE_F32, v, 4, -2, -2));
    EXPECT_FALSE(ravik_frame_save_gray(t.fd, RAVIK_FRAME_SAVE_F32, v, 4, 2, 2));
    EXPECT_FALSE(ravik_frame_save_gray(t.fd, RAVIK_FRAME_SAVE_U8, v, 4, -2, 2));
    // Refusals must come before the header is written, otherwise a failed save would leave a file
    // that starts with a header and has no frame.
    EXPECT_EQ(t.bytes(), "");
    const std::string out = log.take();
    EXPECT_TRUE(has(out, "[ERR] [ravik_frame_save_distance] wrong distance save format: 3\n"));
    EXPECT_TRUE(has(out, "[ERR] [ravik_frame_save_distance] wrong distance save format: -1\n"));
    EXPECT_TRUE(has(out, "[ERR] [ravik_frame_save_gray] wrong gray save format: 0\n"));

    // A gray image of size 0 is only a header.
    EXPECT_TRUE(ravik_frame_save_gray(t.fd, RAVIK_FRAME_SAVE_U16, v, 4, 0, 5));
    // The refused calls left the file empty, so the header still goes to the start. A zero width
    // is accepted for gray, whereas the distance save above refuses it.
    EXPECT_EQ(t.bytes(), "RK_GRAY,U16,0,5\n");
}

TEST(FrameFile, WriteFailures) {
    char path[] = "/tmp/ravik-frame-XXXXXX";
    const int wfd = mkstemp(path);
    ASSERT_GE(wfd, 0);
    close(wfd);
    // The descriptor from mkstemp is writable, so the empty file is reopened read-only. An empty
    // file calls for a header, which makes the header write the first one to fail.
    const int rfd = open(path, O_RDONLY);
    ASSERT_GE(rfd, 0);
    const float v[1] = {1.0f};
    {
        LogCapture log;
        EXPECT_FALSE(ravik_frame_save_distance(rfd, RAVIK_FRAME_SAVE_F32, v, 1, 1, 1));
        EXPECT_FALSE(ravik_frame_save_gray(rfd, RAVIK_FRAME_SAVE_U8, v, 1, 1, 1));
        const std::string out = log.take();
        EXPECT_TRUE(has(out, "[ERR] [ravik_frame_save_distance] faile to save RK_DIST header\n"));
        EXPECT_TRUE(has(out, "[ERR] [ravik_frame_save_gray] faile to save RK_GRAY header\n"));
    }
    close(rfd);
    unlink(path);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // the read end: no offset, so no header; the data write fails
    {
        LogCapture log;
        EXPECT_FALSE(ravik_frame_save_distance(fds[0], RAVIK_FRAME_SAVE_U32, v, 1, 1, 1));
        // The -1 in the message is the result of the failed write, not a byte count.
        EXPECT_TRUE(has(log.take(),
                        "[ERR] [ravik_frame_save_distance] faile to save RK_DIST U32 data: -1 "
                        "bytes\n"));
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
