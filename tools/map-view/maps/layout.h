// The picture's geometry and colours. Every region is drawn as rows of
// bytes_per_row bytes, row_width pixels wide: 3/8 of a pixel per byte, so a
// one-page region is one row, a megabyte 256, and every multiple of 8 bytes
// falls on a whole pixel.
#ifndef MAP_VIEW_LAYOUT_H
#define MAP_VIEW_LAYOUT_H

#include <cstdint>

namespace map_view::layout {

constexpr uint64_t bytes_per_row = 4096;
constexpr int row_width = 1536;
constexpr int margin = 16;            // left edge of every row
constexpr int row_height = 28;
constexpr int row_pitch = row_height + 4; // from one row of a region to the next
constexpr int caption_height = 18;    // above a region's first row
constexpr int region_gap = 12;        // below a region's last row

// Labels are drawn in an 11-pixel monospace font.
constexpr double char_width = 6.6;
constexpr double label_padding = 3;

constexpr const char *header_colour = "#455a64";
constexpr const char *used_colour = "#1e88e5";
constexpr const char *free_tail_colour = "#ffb74d";
constexpr const char *free_block_colour = "#9ccc65";

// A label of `characters` characters is drawn on a block whose first row is
// `width` pixels wide only when it fits there whole.
constexpr bool label_fits(double width, uint64_t characters) {
    return static_cast<double>(characters) * char_width + 2 * label_padding <= width;
}

} // namespace map_view::layout

#endif
