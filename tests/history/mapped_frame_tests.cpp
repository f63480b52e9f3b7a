// A first frame's raw blocks placed through a shared mapping of the file: at
// every point the file reads as the blocks placed so far, cut, whatever lies
// behind the stopper (what a block being placed leaves there before its
// header goes in); once stopped, the file ends at the blocks and the
// descriptor's writes go on after them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "recording/mapped_frame.h"

namespace {

// A frame of raw blocks: no content size, a window of 128 KiB.
const char frame_header[] = {0x28, static_cast<char>(0xb5), 0x2f, static_cast<char>(0xfd), 0x00,
                             0x38};

std::string raw_block(const std::string &items) {
    uint32_t header = static_cast<uint32_t>(items.size()) << 3;
    return std::string{static_cast<char>(header), static_cast<char>(header >> 8),
                       static_cast<char>(header >> 16)} +
           items;
}

std::string items(size_t length, char seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(seed + i * 7);
    return out;
}

// What a zstd reader makes of the file: its bytes, and whether the frame
// ended.
struct decoded {
    std::string bytes;
    bool ended;
};

decoded decode(int fd) {
    off_t length = lseek(fd, 0, SEEK_END);
    std::string file(static_cast<size_t>(length), '\0');
    EXPECT_EQ(pread(fd, &file[0], file.size(), 0), length);
    ZSTD_DStream *stream = ZSTD_createDStream();
    decoded out{"", false};
    std::vector<char> piece(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in = {file.data(), file.size(), 0};
    size_t hint = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer o = {piece.data(), piece.size(), 0};
        hint = ZSTD_decompressStream(stream, &o, &in);
        EXPECT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
        if (ZSTD_isError(hint))
            break;
        out.bytes.append(piece.data(), o.pos);
    }
    ZSTD_freeDStream(stream);
    out.ended = hint == 0;
    return out;
}

bool always_ours() { return true; }

struct scratch_file {
    std::string path;
    int fd;
    scratch_file() {
        char name[] = "/tmp/mapped-frame.XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~scratch_file() {
        close(fd);
        unlink(path.c_str());
    }
};

TEST(MappedFrame, TheFileReadsAsTheBlocksPlacedWhateverLiesBehindTheStopper) {
    scratch_file file;
    ASSERT_GE(file.fd, 0);
    std::string first = raw_block(items(50, 'h'));
    std::string start = std::string(frame_header, sizeof frame_header) + first;
    ASSERT_EQ(write(file.fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    ASSERT_TRUE(mapped_frame_start(file.fd, start.size(), always_ours));
    std::string expected = items(50, 'h');

    // One byte of items, a block that crosses the page the file grew by,
    // and two blocks at once, as a buffer of more than a block goes out.
    std::vector<std::string> appends = {raw_block(items(1, 'a')), raw_block(items(5000, 'b')),
                                        raw_block(items(300, 'c')) + raw_block(items(20, 'd'))};
    std::vector<std::string> appended = {items(1, 'a'), items(5000, 'b'),
                                         items(300, 'c') + items(20, 'd')};
    for (size_t i = 0; i < appends.size(); ++i) {
        ASSERT_TRUE(mapped_frame_append(appends[i].data(), appends[i].size())) << i;
        expected += appended[i];
        decoded now = decode(file.fd);
        EXPECT_TRUE(now.bytes == expected) << i;
        EXPECT_FALSE(now.ended) << i;

        // A block half placed: its items and more behind the stopper.
        off_t length = lseek(file.fd, 0, SEEK_END);
        off_t behind = static_cast<off_t>(mapped_frame_end()) + 3;
        std::string junk = raw_block(items(static_cast<size_t>(length - behind) - 3, 'z'));
        ASSERT_EQ(pwrite(file.fd, junk.data(), junk.size(), behind),
                  static_cast<ssize_t>(junk.size()));
        decoded half = decode(file.fd);
        EXPECT_TRUE(half.bytes == expected) << i;
        EXPECT_FALSE(half.ended) << i;
    }

    // More than the stopper may stand before is refused, the file as it was.
    std::string too_long = raw_block(items(100000, 'x')) + raw_block(items(100000, 'y'));
    EXPECT_FALSE(mapped_frame_append(too_long.data(), too_long.size()));
    EXPECT_TRUE(decode(file.fd).bytes == expected);

    uint64_t end = mapped_frame_end();
    ASSERT_TRUE(mapped_frame_stop());
    EXPECT_FALSE(mapped_frame_active());
    EXPECT_EQ(lseek(file.fd, 0, SEEK_END), static_cast<off_t>(end));
    std::string last = raw_block(items(10, 'l'));
    last[0] |= 1;
    ASSERT_EQ(lseek(file.fd, static_cast<off_t>(end), SEEK_SET), static_cast<off_t>(end));
    ASSERT_EQ(write(file.fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    decoded whole = decode(file.fd);
    EXPECT_TRUE(whole.bytes == expected + items(10, 'l'));
    EXPECT_TRUE(whole.ended);
}

} // namespace
