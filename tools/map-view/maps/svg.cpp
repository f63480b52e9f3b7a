/*
 * Draws one memory map and its summary as an SVG document, written from top to bottom. render_svg
 * first adds up the heights of all parts, because the root element states the total before any
 * content, and then passes a running y to the writers of the summary, legend, label table and
 * regions. Both steps use the same height functions, so a change to what a writer draws needs a
 * matching change there. Within a region, a byte offset decides row and column, and a block that
 * crosses rows becomes several rectangles.
 */
#include "svg.h"

#include <algorithm>
#include <cstdio>

#include "layout.h"
#include "text.h"

namespace map_view {

namespace {

using namespace layout;

// Coordinates are kept in eighths of a pixel (a byte is 3/8 of a pixel), so
// that they are written exactly.
uint64_t eighths_of_bytes(uint64_t bytes) { return bytes * 3; }

// An offset 80 bytes into its row lies 80 * 3 = 240 eighths, or 30 pixels, to the right of the
// margin.
uint64_t column_eighths(uint64_t offset) {
    return margin * 8 + eighths_of_bytes(offset % bytes_per_row);
}

// The division drops the remainder, which gives all bytes of a row the same y. Multiplying by
// row_pitch first would lose that.
uint64_t row_top(uint64_t region_top, uint64_t offset) {
    return region_top + offset / bytes_per_row * row_pitch;
}

std::string bytes_text(uint64_t bytes) { return std::to_string(bytes) + " B"; }

// Rounds up, so a region one byte longer than a row takes two rows.
uint64_t rows_of(const region &r) { return (r.length + bytes_per_row - 1) / bytes_per_row; }

// The rows take one pitch each, less the space under the last one, which region_gap replaces.
uint64_t region_height(const region &r) {
    return caption_height + rows_of(r) * row_pitch - (row_pitch - row_height) + region_gap;
}

// `content` is escaped but `attributes` goes into the tag as it is, so callers pass fixed markup
// there.
void text(output &out, uint64_t x, uint64_t y, std::string_view content,
          std::string_view attributes = {}) {
    out << "<text x=\"" << x << "\" y=\"" << y << '"';
    if (!attributes.empty())
        out << ' ' << attributes;
    out << '>';
    out.xml_escaped(content);
    out << "</text>\n";
}

// x and width are in eighths, y and height in whole pixels; a caller holding pixels has to
// multiply the first two by 8.
void rect(output &out, const char *kind, uint64_t x_eighths, uint64_t y,
          uint64_t width_eighths, uint64_t height, const char *colour) {
    out << "<rect class=\"" << kind << "\" x=\"";
    out.eighths(x_eighths);
    out << "\" y=\"" << y << "\" width=\"";
    out.eighths(width_eighths);
    out << "\" height=\"" << height << "\" fill=\"" << colour << "\"/>\n";
}

// `bytes` bytes of a region from `offset` on, one rectangle for each row they
// cross.
void span(output &out, const char *kind, const char *colour, uint64_t region_top,
          uint64_t offset, uint64_t bytes) {
    while (bytes > 0) {
        // Takes what is left of the current row, or less if the bytes run out. A piece starting 30
        // bytes before a row's end draws at most 30 bytes there and goes on at the left edge of
        // the next row.
        uint64_t piece = std::min(bytes, bytes_per_row - offset % bytes_per_row);
        rect(out, kind, column_eighths(offset), row_top(region_top, offset),
             eighths_of_bytes(piece), row_height, colour);
        bytes -= piece;
        offset += piece;
    }
}

// 0.4567 becomes "45.7 %". A share from 0 to 1 needs at most the 7 characters of "100.0 %", well
// within the buffer.
std::string percent(double share) {
    char text[16];
    snprintf(text, sizeof text, "%.1f %%", share * 100);
    return text;
}

// The parts above the regions, each as tall as given here.
constexpr uint64_t title_height = 28, summary_line_height = 18, summary_lines = 3;
// 28 + 3 * 18 + 6 = 88 pixels. The process line is not included, as not every map has one;
// process_height adds it.
constexpr uint64_t summary_height = title_height + summary_lines * summary_line_height + 6;
constexpr uint64_t legend_height = 30;
constexpr uint64_t table_line_height = 16;
// One row more than there are labels, for the column heads, and 14 pixels below: two labels take 3
// * 16 + 14 = 62.
uint64_t label_table_height(const map_summary &s) {
    return (s.labels.size() + 1) * table_line_height + 14;
}
uint64_t process_height(const memory_map &map) { return map.process ? summary_line_height : 0; }

// "process 4242 (parent 4200) /usr/bin/ls, ended 2026-12-22T09:10:11.123456Z"
std::string process_text(const process_info &p) {
    return "process " + std::to_string(p.pid) + " (parent " + std::to_string(p.ppid) + ") " +
           printable_label(p.program) + ", ended " + p.ended;
}

// `y` is a copy, so the caller advances its own by summary_height and process_height. What is
// drawn here has to stay within that sum.
void write_summary(output &out, const memory_map &map, const map_summary &s, uint64_t y) {
    text(out, margin, y + 14, "Memory map", "font-size=\"16\" font-weight=\"bold\"");
    y += title_height;
    if (map.process) {
        text(out, margin, y + 12, process_text(*map.process), "class=\"process\"");
        y += process_height(map);
    }
    // The size comes from summary_lines, which summary_height is also worked out from, so raising
    // it for a new line makes room for that line too.
    const std::string lines[summary_lines] = {
        std::to_string(s.regions) + " regions, " + std::to_string(s.blocks) + " blocks (" +
            std::to_string(s.free_blocks) + " free), " + bytes_text(s.mapped) + " mapped",
        bytes_text(s.in_use) + " in use (" + percent(s.share_in_use()) +
            " of the mapped bytes), " + bytes_text(s.in_free_tails) + " in free tails, " +
            bytes_text(s.in_free_blocks) + " in free blocks",
        "largest free tail " + bytes_text(s.largest_free_tail) + ", largest free block " +
            bytes_text(s.largest_free_block),
    };
    for (const std::string &line : lines) {
        text(out, margin, y + 12, line, "class=\"summary\"");
        y += summary_line_height;
    }
}

void write_legend(output &out, uint64_t y) {
    const struct {
        const char *kind, *colour, *text;
    } keys[] = {
        {"header", header_colour, "header (80 bytes)"},
        {"used", used_colour, "in use"},
        {"tail", free_tail_colour, "free tail"},
        {"free", free_block_colour, "free block"},
    };
    uint64_t x = margin;
    out << "<g class=\"legend\">\n";
    for (const auto &key : keys) {
        // x is in pixels here, hence the factors of 8. The square is 14 pixels wide, and its text
        // starts 6 pixels after it.
        rect(out, key.kind, x * 8, y, 14 * 8, 14, key.colour);
        text(out, x + 20, y + 11, key.text);
        x += 170;
    }
    out << "</g>\n";
}

void write_label_table(output &out, const map_summary &s, uint64_t y) {
    // These are the right edges of the number columns, whose text is anchored at its end so that
    // the digits line up.
    const uint64_t blocks_column = margin + 330, bytes_column = margin + 470;
    out << "<g class=\"labels\">\n";
    text(out, margin, y + 12, "label", "font-weight=\"bold\"");
    text(out, blocks_column, y + 12, "blocks in use", "font-weight=\"bold\" text-anchor=\"end\"");
    text(out, bytes_column, y + 12, "bytes in use", "font-weight=\"bold\" text-anchor=\"end\"");
    y += table_line_height;
    for (const label_use &use : s.labels) {
        // The italics tell this text from a block whose label really reads "(no label)".
        if (use.label.empty())
            text(out, margin, y + 12, "(no label)", "font-style=\"italic\" fill=\"#757575\"");
        else
            text(out, margin, y + 12, printable_label(use.label));
        text(out, blocks_column, y + 12, std::to_string(use.blocks), "text-anchor=\"end\"");
        text(out, bytes_column, y + 12, std::to_string(use.in_use), "text-anchor=\"end\"");
        y += table_line_height;
        out.step();
    }
    out << "</g>\n";
}

// An SVG title element is shown by browsers as the tooltip of the group that holds it, here the
// whole block.
void write_tooltip(output &out, const region &r, const block &b) {
    out << "<title>";
    out.address(b.start);
    out << '-';
    out.address(b.end);
    out << " (offset " << (b.start - r.start) << ")\nid " << b.id << ", label '";
    out.xml_escaped(printable_label(b.label));
    out << "'\nsize " << b.size << ", usage " << b.usage << ", usable " << b.usable;
    if (b.is_free())
        out << "\nfree block";
    else if (b.free_tail())
        out << "\nfree tail " << b.free_tail();
    out << "</title>\n";
}

void write_block(output &out, const region &r, const block &b, const block *before,
                 uint64_t top) {
    uint64_t offset = b.start - r.start;
    out << "<g class=\"block\" data-start=\"";
    out.address(b.start);
    out << "\" data-line=\"" << static_cast<uint64_t>(b.line) << "\">";
    write_tooltip(out, r, b);
    if (b.is_free()) {
        span(out, "free", free_block_colour, top, offset, b.size);
        // Free blocks side by side would merge into one colour.
        if (before && before->is_free())
            rect(out, "edge", column_eighths(offset), row_top(top, offset), 8, row_height,
                 "#ffffff");
    } else {
        // A block of size 200 and usage 112 is drawn as 80 bytes of header, 32 in use and 88 of
        // free tail. Parsed maps hold no non-zero usage below 80, so the subtraction does not
        // wrap, and span draws nothing for a tail of 0.
        span(out, "header", header_colour, top, offset, header_bytes);
        span(out, "used", used_colour, top, offset + header_bytes, b.usage - header_bytes);
        span(out, "tail", free_tail_colour, top, offset + b.usage, b.free_tail());
    }
    // Comes after the rectangles, because SVG paints later elements over earlier ones.
    if (!b.label.empty()) {
        std::string label = printable_label(b.label);
        // Only the block's part on its first row counts, since the label is one line of text that
        // does not wrap. With 20 bytes left in that row there are 60 / 8 = 7.5 pixels, however
        // large the block is.
        uint64_t first_row = std::min(b.size, bytes_per_row - offset % bytes_per_row);
        if (label_fits(static_cast<double>(eighths_of_bytes(first_row)) / 8,
                       character_count(label))) {
            // Light on the dark colours of a block in use, dark on a free one.
            out << "<text class=\"label\" fill=\"" << (b.is_free() ? "#1b3a0a" : "#ffffff")
                << "\" x=\"";
            // The cast drops whatever part of the padding is smaller than an eighth of a pixel.
            out.eighths(column_eighths(offset) + static_cast<uint64_t>(label_padding * 8));
            out << "\" y=\"" << row_top(top, offset) + row_height / 2 + 4 << "\">";
            out.xml_escaped(label);
            out << "</text>\n";
        }
    }
    out << "</g>\n";
    out.step();
}

uint64_t write_region(output &out, const region &r, uint64_t y) {
    out << "<g class=\"region\" data-start=\"";
    out.address(r.start);
    out << "\" data-line=\"" << static_cast<uint64_t>(r.line) << "\">\n";
    text(out, margin, y + 13,
         "region " + hex_address(r.start) + "-" + hex_address(r.end) + ", " +
             bytes_text(r.length) + ", " + std::to_string(r.blocks.size()) +
             (r.blocks.size() == 1 ? " block" : " blocks"),
         "class=\"caption\"");
    uint64_t top = y + caption_height;
    // Null at the start of each region, so a free first block gets no dividing edge.
    const block *before = nullptr;
    for (const block &b : r.blocks) {
        write_block(out, r, b, before, top);
        before = &b;
    }
    out << "</g>\n";
    // The next region's y, from the same function that render_svg summed for the image height.
    return y + region_height(r);
}

} // namespace

void render_svg(const memory_map &map, const map_summary &summary, output &out) {
    // The two margins are the space above the first part and below the last.
    uint64_t height = margin + summary_height + process_height(map) + legend_height +
                      label_table_height(summary) + margin;
    for (const region &r : map.regions)
        height += region_height(r);
    const uint64_t width = margin * 2 + row_width;

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\""
        << height << "\" viewBox=\"0 0 " << width << ' ' << height
        << "\" font-family=\"monospace\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    // Retraces the sum above part by part. Each step has to match the height counted there, or
    // parts overlap or run out of the image.
    uint64_t y = margin;
    write_summary(out, map, summary, y);
    y += summary_height + process_height(map);
    write_legend(out, y);
    y += legend_height;
    write_label_table(out, summary, y);
    y += label_table_height(summary);
    for (const region &r : map.regions)
        y = write_region(out, r, y);
    out << "</svg>\n";
}

} // namespace map_view
