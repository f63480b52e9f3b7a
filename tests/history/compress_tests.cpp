// The recorder's zstd framing on its own: a frame of any length the history
// may hand it, from a few bytes to the whole buffer, compressed whole or as
// flushed blocks, comes back as the bytes given, in one context mapped once
// whose parameters follow each frame's length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "recording/compress.h"

namespace {

const size_t input_capacity = 300 * 1024;

// Bytes like a history's items: short runs that repeat with small changes,
// so that the match finder has work at every length.
std::string items(size_t length) {
    std::string out;
    uint32_t state = 12345;
    while (out.size() < length) {
        state = state * 1103515245u + 12345u;
        out += static_cast<char>(0x10 + (state >> 16) % 7);
        out += static_cast<char>(state >> 24);
        out.append("\x01\x02\x03", (state >> 8) % 4);
    }
    out.resize(length);
    return out;
}

std::string decompressed(const std::string &frames) {
    ZSTD_DStream *stream = ZSTD_createDStream();
    std::string out;
    std::vector<char> piece(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in = {frames.data(), frames.size(), 0};
    size_t hint = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer o = {piece.data(), piece.size(), 0};
        hint = ZSTD_decompressStream(stream, &o, &in);
        if (ZSTD_isError(hint))
            break;
        out.append(piece.data(), o.pos);
    }
    ZSTD_freeDStream(stream);
    EXPECT_EQ(hint, 0u) << "the frames do not end: " << ZSTD_getErrorName(hint);
    return out;
}

// Lengths on either side of the sizes at which zstd tunes its levels
// differently (16 KiB, 128 KiB, 256 KiB), up to the capacity.
const size_t lengths[] = {1, 700, 16 * 1024, 16 * 1024 + 1, 100 * 1024, 128 * 1024 + 1,
                          256 * 1024 + 1, input_capacity};

TEST(Compress, AWholeFrameOfAnyLengthComesBackAsGiven) {
    ASSERT_TRUE(compress_open(input_capacity));
    for (size_t length : lengths) {
        std::string bytes = items(length);
        const char *frame;
        size_t n = compress_whole(bytes.data(), bytes.size(), 8, &frame);
        ASSERT_GT(n, 0u) << length;
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame, n), n) << length;
        EXPECT_TRUE(decompressed(std::string(frame, n)) == bytes) << length;
    }
}

// A buffer with the columns ahead of it is one frame; flushed blocks stay in
// one frame until it ends, and a whole frame compressed between two
// buffers leaves the next buffer's frame as it should be.
TEST(Compress, BuffersAndFlushedBlocksAreFramesThatComeBackAsGiven) {
    ASSERT_TRUE(compress_open(input_capacity));
    const std::string columns = items(300);
    for (size_t length : lengths) {
        if (columns.size() + length > input_capacity)
            continue;
        std::string bytes = items(length);
        const char *out;
        size_t n = compress_bytes(columns.data(), columns.size(), bytes.data(), bytes.size(),
                                  false, &out);
        ASSERT_GT(n, 0u) << length;
        EXPECT_TRUE(decompressed(std::string(out, n)) == columns + bytes) << length;

        std::string whole = items(length / 2 + 1);
        ASSERT_GT(compress_whole(whole.data(), whole.size(), 0, &out), 0u) << length;
    }
    std::string blocks, expected;
    for (size_t length : {size_t(40), size_t(20 * 1024), size_t(90 * 1024)}) {
        std::string bytes = items(length);
        bool last = length == 90 * 1024;
        const char *out;
        size_t n = compress_bytes(nullptr, 0, bytes.data(), bytes.size(), !last, &out);
        ASSERT_GT(n, 0u) << length;
        blocks.append(out, n);
        expected += bytes;
    }
    EXPECT_EQ(ZSTD_findFrameCompressedSize(blocks.data(), blocks.size()), blocks.size());
    EXPECT_TRUE(decompressed(blocks) == expected);
}

} // namespace
