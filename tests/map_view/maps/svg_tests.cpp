// The picture map-view draws: where each block's rectangles go, in which
// colours, with which labels and tooltips, and the summary above them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "layout.h"
#include "map_text.h"
#include "memory_map.h"
#include "view_support.h"

namespace {

namespace layout = map_view::layout;

// Works out from a parsed map where its blocks must be drawn and compares that with the
// rectangles, labels, tooltips and texts read back from map-view's SVG. pixels turns a byte count
// into a width on the scale of the layout constants; add_pieces uses it to cut a byte range into
// rows, expected_rects does so for the parts of one block, and expect_geometry checks a whole map.
// The reuse_mixed_picture tests share one map and one picture, made before the first of them and
// only read afterwards, while the svg tests write their own map text to force wrapping and odd
// labels.
double pixels(uint64_t bytes) {
    return static_cast<double>(bytes) * layout::row_width / layout::bytes_per_row;
}

// The rectangles `bytes` bytes from `offset` on must give: one per row.
void add_pieces(std::vector<drawn_rect> &out, const char *kind, const char *fill,
                uint64_t offset, uint64_t bytes, double region_top) {
    // With 4096 bytes to a row, 80 bytes from offset 4056 give 40 at the right end of row 0 and 40
    // at the left of row 1. Zero bytes give no rectangle at all, so a block used to its end has no
    // tail.
    while (bytes > 0) {
        uint64_t column = offset % layout::bytes_per_row;
        uint64_t piece = std::min(bytes, layout::bytes_per_row - column);
        // The row number comes from whole-number division done before the cast, so all pieces
        // within one row share the same y.
        out.push_back({kind, fill, layout::margin + pixels(column),
                       region_top + static_cast<double>(offset / layout::bytes_per_row) *
                                        layout::row_pitch,
                       pixels(piece), layout::row_height});
        offset += piece;
        bytes -= piece;
    }
}

// A block in use: its header, its used bytes and its free tail; a free
// block: all of it in one colour.
std::vector<drawn_rect> expected_rects(const map_region &r, const map_block &b, double top) {
    // usage counts the 80-byte header too, so the used part is usage - 80 and the tail starts at
    // offset + usage. A block in use must therefore have a usage of at least 80, or the unsigned
    // subtraction would wrap.
    std::vector<drawn_rect> rects;
    uint64_t offset = b.start - r.start;
    if (b.usage == 0) {
        add_pieces(rects, "free", layout::free_block_colour, offset, b.size, top);
    } else {
        add_pieces(rects, "header", layout::header_colour, offset, 80, top);
        add_pieces(rects, "used", layout::used_colour, offset + 80, b.usage - 80, top);
        add_pieces(rects, "tail", layout::free_tail_colour, offset + b.usage, b.size - b.usage,
                   top);
    }
    return rects;
}

// Edge marks are not part of expected_rects, so they have to go before the two lists can be
// compared by position.
std::vector<drawn_rect> without_edges(const std::vector<drawn_rect> &rects) {
    std::vector<drawn_rect> kept;
    for (const drawn_rect &rect : rects)
        if (rect.kind != "edge")
            kept.push_back(rect);
    return kept;
}

// Serves as the comparison as well as the message: to_string keeps six decimals, so smaller
// rounding differences do not count, and a mismatch prints all fields at once.
std::string describe(const drawn_rect &r) {
    return r.kind + " " + r.fill + " x=" + std::to_string(r.x) + " y=" + std::to_string(r.y) +
           " w=" + std::to_string(r.width) + " h=" + std::to_string(r.height);
}

// Checks every block of `map` against its drawing: each region's rows start
// where its first block's header is drawn, and the regions do not overlap.
void expect_geometry(const memory_map &map, const picture &p) {
    double previous_bottom = 0;
    for (const map_region &r : map.regions) {
        SCOPED_TRACE("region " + address_text(r.start));
        // at(0) throws on a region without blocks, so the maps given here must have at least one
        // block in each region.
        const drawn_block *first = find_block(p, r.blocks.at(0).start);
        ASSERT_NE(first, nullptr);
        ASSERT_FALSE(first->rects.empty());
        // The top is read from the drawing, not computed, so this check does not depend on how
        // much text stands above the regions.
        double top = first->rects[0].y;
        EXPECT_GE(top, previous_bottom);
        // Rounds up to whole rows: 12288 bytes take 3 rows of 4096, and one byte more would take a
        // fourth.
        uint64_t rows = (r.length + layout::bytes_per_row - 1) / layout::bytes_per_row;
        previous_bottom = top + static_cast<double>(rows) * layout::row_pitch;
        for (const map_block &b : r.blocks) {
            SCOPED_TRACE("block " + address_text(b.start));
            const drawn_block *drawn = find_block(p, b.start);
            ASSERT_NE(drawn, nullptr);
            std::vector<drawn_rect> expected = expected_rects(r, b, top);
            std::vector<drawn_rect> got = without_edges(drawn->rects);
            // Pieces are matched by index, so the drawing must keep the order header, used, tail,
            // each from its first row down.
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(describe(got[i]), describe(expected[i]));
        }
    }
}

// Builds the exact text map-view must give: the address range and offset in the region, the id and
// label, then the sizes.
std::string tooltip(const map_region &r, const map_block &b) {
    std::string text = address_text(b.start) + "-" + address_text(b.end) + " (offset " +
                       std::to_string(b.start - r.start) + ")\nid " + std::to_string(b.id) +
                       ", label '" + b.name + "'\nsize " + std::to_string(b.size) +
                       ", usage " + std::to_string(b.usage) + ", usable " +
                       std::to_string(b.usable);
    // A block in use up to its last byte gets no closing line, neither for a free block nor for a
    // free tail.
    if (b.usage == 0)
        text += "\nfree block";
    else if (b.size > b.usage)
        text += "\nfree tail " + std::to_string(b.size - b.usage);
    return text;
}

// Returns the first block with this label and stores its region, or returns null and leaves
// `region` untouched. Both pointers point into `map`, so they hold only as long as it does.
const map_block *labelled(const memory_map &map, const std::string &label,
                          const map_region **region) {
    for (const map_region &r : map.regions)
        for (const map_block &b : r.blocks)
            if (b.name == label) {
                *region = &r;
                return &b;
            }
    return nullptr;
}

// reuse-mixed's map and its picture, made once for the suite.
class reuse_mixed_picture : public testing::Test {
protected:
    // googletest calls this once before the suite's first test. An ASSERT that fails here leaves
    // the function at once, with the remaining pointers still null.
    static void SetUpTestSuite() {
        child_result run = run_child({REUSE_MIXED});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::string error;
        std::vector<memory_map> maps = parse_maps(run.out, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(maps.size(), 1u);
        // Copied to the heap because `maps` ends with this function while the tests go on using
        // the map.
        map_ = new memory_map(maps[0]);
        dir_ = new scratch_dir;
        std::string input = dir_->file("reuse-mixed.map", run.out);
        child_result view = run_map_view({input});
        ASSERT_EQ(view.exit_code, 0) << view.err;
        svg_path_ = new std::string(dir_->file("reuse-mixed.svg", view.out));
        // Set last on purpose of order: once picture_ is not null, the three other pointers are
        // set too, and SetUp needs to test only this one.
        picture_ = new picture(read_picture(view.out));
    }
    static void TearDownTestSuite() {
        delete picture_;
        delete svg_path_;
        delete dir_;
        delete map_;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference the
    // shared pointers without checks of their own.
    void SetUp() override {
        ASSERT_NE(picture_, nullptr);
        ASSERT_EQ(picture_->error, "");
    }

    static memory_map *map_;
    static scratch_dir *dir_;
    static std::string *svg_path_;
    static picture *picture_;
};

// Static storage starts out null, which SetUp relies on to notice that the suite's preparation
// stopped early.
memory_map *reuse_mixed_picture::map_;
scratch_dir *reuse_mixed_picture::dir_;
std::string *reuse_mixed_picture::svg_path_;
picture *reuse_mixed_picture::picture_;

TEST_F(reuse_mixed_picture, is_well_formed_xml_with_one_drawing_per_block) {
    EXPECT_EQ(xml_complaint(*svg_path_), "");
    size_t blocks = 0;
    for (const map_region &r : map_->regions)
        blocks += r.blocks.size();
    // expect_geometry looks up the map's blocks in the picture; comparing the counts also catches
    // drawings that belong to no block.
    EXPECT_EQ(picture_->blocks.size(), blocks);
}

TEST_F(reuse_mixed_picture, rectangles_have_the_offsets_sizes_and_colours_of_the_map) {
    expect_geometry(*map_, *picture_);
}

// The program's own blocks, as its sequence leaves them: the released
// 290-byte block stays free, and the 1000-byte block's successor keeps a
// free tail after the later requests were split off free tails.
TEST_F(reuse_mixed_picture, a_free_block_and_free_tails_are_drawn_as_such) {
    const map_region *region = nullptr;
    const map_block *freed = labelled(*map_, "Test Allocation: 3", &region);
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(freed->usage, 0u);
    const drawn_block *drawn = find_block(*picture_, freed->start);
    ASSERT_NE(drawn, nullptr);
    // A single rectangle means that the block lies within one row and carries no edge mark, so its
    // width can be compared with the full size.
    ASSERT_EQ(drawn->rects.size(), 1u);
    EXPECT_EQ(drawn->rects[0].fill, layout::free_block_colour);
    EXPECT_EQ(drawn->rects[0].width, pixels(freed->size));

    for (const char *label : {"Test Allocation: 4", "Test Allocation: 7"}) {
        SCOPED_TRACE(label);
        const map_block *block = labelled(*map_, label, &region);
        ASSERT_NE(block, nullptr);
        // Without a tail there would be no third rectangle to look at below.
        ASSERT_GT(block->size, block->usage);
        drawn = find_block(*picture_, block->start);
        ASSERT_NE(drawn, nullptr);
        // Header, used part and tail in one piece each: index 2 is the tail only as long as none
        // of them wraps.
        ASSERT_EQ(drawn->rects.size(), 3u);
        const drawn_rect &tail = drawn->rects[2];
        EXPECT_EQ(tail.fill, layout::free_tail_colour);
        EXPECT_EQ(tail.x, layout::margin + pixels(block->start - region->start + block->usage));
        EXPECT_EQ(tail.width, pixels(block->size - block->usage));
        // The tail must end exactly where the block ends, as measured from the left side of its
        // header.
        EXPECT_EQ(tail.x + tail.width, drawn->rects[0].x + pixels(block->size));
    }
}

TEST_F(reuse_mixed_picture, labels_are_written_on_the_blocks_they_fit) {
    std::map<std::string, bool> shown;
    for (const map_region &r : map_->regions)
        for (const map_block &b : r.blocks) {
            SCOPED_TRACE(b.name);
            const drawn_block *drawn = find_block(*picture_, b.start);
            ASSERT_NE(drawn, nullptr);
            uint64_t offset = b.start - r.start;
            // A label has only the part of the block in its first row to stand on. A block of 4200
            // bytes starting at column 4056 of a 4096-byte row would offer just 40.
            uint64_t first_row =
                std::min(b.size, layout::bytes_per_row - offset % layout::bytes_per_row);
            bool fits = !b.name.empty() && layout::label_fits(pixels(first_row), b.name.size());
            shown[b.name] = !drawn->labels.empty();
            // The rule works both ways: a label that fits must be there once, and one that does
            // not fit must be left out.
            ASSERT_EQ(drawn->labels.size(), fits ? 1u : 0u);
            if (fits) {
                EXPECT_EQ(drawn->labels[0].content, b.name);
                EXPECT_EQ(drawn->labels[0].x, drawn->rects[0].x + layout::label_padding);
            }
        }
    // Both cases occur: a 584-byte block holds its label, a 168-byte one not.
    EXPECT_TRUE(shown["Test Allocation: 0"]);
    EXPECT_FALSE(shown["Test Allocation: 7"]);
}

TEST_F(reuse_mixed_picture, every_block_has_a_tooltip_with_its_figures) {
    for (const map_region &r : map_->regions)
        for (const map_block &b : r.blocks) {
            const drawn_block *drawn = find_block(*picture_, b.start);
            ASSERT_NE(drawn, nullptr);
            EXPECT_EQ(drawn->title, tooltip(r, b));
        }
}

TEST_F(reuse_mixed_picture, summary_and_label_table_give_the_totals_of_the_map) {
    map_totals t = totals_of(*map_);
    // The longest possible share, "100.0 %", takes 7 characters and the final null, so 16 is
    // enough.
    char share[16];
    snprintf(share, sizeof share, "%.1f %%", 100.0 * static_cast<double>(t.in_use) / t.mapped);
    const std::vector<std::string> summary = {
        std::to_string(map_->regions.size()) + " regions, " + std::to_string(t.blocks) +
            " blocks (" + std::to_string(t.free_blocks) + " free), " +
            std::to_string(t.mapped) + " B mapped",
        std::to_string(t.in_use) + " B in use (" + share + " of the mapped bytes), " +
            std::to_string(t.in_free_tails) + " B in free tails, " +
            std::to_string(t.in_free_blocks) + " B in free blocks",
        "largest free tail " + std::to_string(t.largest_free_tail) +
            " B, largest free block " + std::to_string(t.largest_free_block) + " B",
    };
    ASSERT_GE(picture_->texts.size(), 4u);
    // texts[0] is the picture's title, and the summary lines follow at 1 to 3. This map has no
    // process line, which would otherwise stand between them.
    EXPECT_EQ(std::vector<std::string>(picture_->texts.begin() + 1, picture_->texts.begin() + 4),
              summary);

    // A header row, then one row of three cells per label, most bytes first.
    const std::vector<std::string> &table = picture_->label_table;
    std::map<std::string, std::pair<uint64_t, uint64_t>> &labels = t.labels;
    // The table is one flat list of cells, three to a row, with the headings as row 0, so row n
    // starts at cell 3 * n. Two labels make 9 cells.
    ASSERT_EQ(table.size(), 3 * (labels.size() + 1));
    // The largest value there is, so the first row passes the order check whatever its byte count.
    uint64_t previous = UINT64_MAX;
    for (size_t row = 1; row <= labels.size(); ++row) {
        std::string label = table[3 * row];
        // Blocks without a label are counted under the empty string but shown with this text, so
        // it is turned back before the lookup.
        if (label == "(no label)")
            label = "";
        SCOPED_TRACE(label);
        // Asserted before the lookups below, since operator[] would quietly add an unknown label
        // with zero figures.
        ASSERT_EQ(labels.count(label), 1u);
        EXPECT_EQ(table[3 * row + 1], std::to_string(labels[label].first));
        EXPECT_EQ(table[3 * row + 2], std::to_string(labels[label].second));
        // Rows may tie, so the order of labels with equal byte counts is left open.
        EXPECT_LE(labels[label].second, previous);
        previous = labels[label].second;
    }
}

TEST_F(reuse_mixed_picture, legend_shows_the_four_colours) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"header", layout::header_colour},
        {"used", layout::used_colour},
        {"tail", layout::free_tail_colour},
        {"free", layout::free_block_colour},
    };
    std::vector<std::pair<std::string, std::string>> legend;
    for (const drawn_rect &key : picture_->legend)
        legend.emplace_back(key.kind, key.fill);
    EXPECT_EQ(legend, expected);
    // The comparison above would still hold if two layout constants were the same colour; a set of
    // four shows that they differ.
    std::set<std::string> colours;
    for (const auto &key : expected)
        colours.insert(key.second);
    EXPECT_EQ(colours.size(), 4u);
}

// Blocks and their parts cross row boundaries: a header split over two rows,
// a used part and a free block over several, free blocks side by side.
TEST(svg, long_regions_wrap_onto_rows_of_a_fixed_number_of_bytes) {
    // The first region is 4056 + 4200 + 2000 + 1000 + 1032 = 12288 bytes, three full rows. The
    // last one is 14336 + 2048 = 16384 bytes, four rows; its first block uses just the 80 header
    // bytes, so it has no used part and a tail that runs over several rows.
    const std::string text = map_text({
        {0x7f0000010000,
         {{4056, 1000, "first"}, {4200, 4200, "across"}, {2000, 0, ""}, {1000, 0, ""},
          {1032, 200, ""}}},
        {0x7f0000020000, {{4096, 4096, "page"}}},
        {0x7f0000040000, {{3 * 4096 + 2048, 80, "three and a half pages"}, {2048, 0, ""}}},
    });
    std::string error;
    std::vector<memory_map> maps = parse_maps(text, &error);
    ASSERT_EQ(error, "");
    // The map is written by hand, so its own consistency is checked before the drawing is judged
    // by it.
    ASSERT_EQ(check_invariants(maps.at(0)), "");
    scratch_dir dir;
    child_result view = run_map_view({dir.file("wrap.map", text)});
    ASSERT_EQ(view.exit_code, 0) << view.err;
    EXPECT_EQ(xml_complaint(dir.file("wrap.svg", view.out)), "");
    picture p = read_picture(view.out);
    ASSERT_EQ(p.error, "");
    expect_geometry(maps[0], p);

    const map_region &r = maps[0].regions[0];
    const drawn_block *across = find_block(p, r.blocks[1].start);
    ASSERT_NE(across, nullptr);
    // The block starts at 4056, so its header is split 40 and 40. The used part starts at 4136
    // with 4120 bytes: 4056 fill row 1 from column 40 on, and 64 remain for row 2.
    ASSERT_EQ(across->rects.size(), 4u); // header in two rows, used part in two
    EXPECT_EQ(across->rects[0].width, pixels(40));
    EXPECT_EQ(across->rects[1].x, layout::margin);
    EXPECT_EQ(across->rects[1].y, across->rects[0].y + layout::row_pitch);
    // rects[3] is the second piece of the used part, two rows below the start of the header.
    EXPECT_EQ(across->rects[3].y, across->rects[0].y + 2 * layout::row_pitch);

    // The second of two neighbouring free blocks is marked where it starts.
    const drawn_block *free_after_used = find_block(p, r.blocks[2].start);
    const drawn_block *free_after_free = find_block(p, r.blocks[3].start);
    ASSERT_NE(free_after_used, nullptr);
    ASSERT_NE(free_after_free, nullptr);
    auto edges = [](const drawn_block *b) {
        return std::count_if(b->rects.begin(), b->rects.end(),
                             [](const drawn_rect &rect) { return rect.kind == "edge"; });
    };
    // A free block after one in use needs no mark because the colours already differ; two free
    // neighbours would otherwise run together.
    EXPECT_EQ(edges(free_after_used), 0);
    ASSERT_EQ(edges(free_after_free), 1);
    // The edge comes last in the block's list and shares its x with the block's first rectangle.
    EXPECT_EQ(free_after_free->rects.back().x, free_after_free->rects.front().x);
}

// Labels are bytes: markup characters, quotes, control bytes and bytes that
// are not UTF-8 must all leave the picture well-formed, and read back as the
// label in printable form, on the block, in its tooltip and in the table.
TEST(svg, labels_of_any_bytes_keep_the_picture_well_formed) {
    // Control bytes are shown as 0x2400 plus their value, so 0x01 becomes U+2401, and 0x7f becomes
    // U+2421. In the case that is not UTF-8, 0xc3 opens a two-byte character, but "(" cannot
    // continue it, so 0xc3 alone is replaced and "(" stays.
    const struct {
        const char *name;
        std::string label, shown;
    } cases[] = {
        {"markup", "<b>&amp;</b>", "<b>&amp;</b>"},
        {"quotes", "say \"hi\" 'x'", "say \"hi\" 'x'"},
        {"control bytes", "\x01\x1b[0m\x7f", "\xe2\x90\x81\xe2\x90\x9b[0m\xe2\x90\xa1"},
        {"newline", "two\nlines", "two\xe2\x90\x8alines"},
        {"not UTF-8", "ab\xff\xc3(", "ab\xef\xbf\xbd\xef\xbf\xbd("},
        {"a character XML forbids", "\xef\xbf\xbe", "\xef\xbf\xbd"},
    };
    // One block of 1024 bytes per case: four fill a row exactly, so no block wraps and each label
    // has the full width of its block.
    std::vector<block_spec> blocks;
    for (const auto &c : cases)
        blocks.push_back({1024, 200, c.label});
    scratch_dir dir;
    child_result view = run_map_view({dir.file("labels.map", map_text({{0x7f0000100000, blocks}}))});
    ASSERT_EQ(view.exit_code, 0) << view.err;
    EXPECT_EQ(xml_complaint(dir.file("labels.svg", view.out)), "");
    picture p = read_picture(view.out);
    ASSERT_EQ(p.error, "");
    // Equal counts let blocks be matched to cases by index, as the blocks are drawn in the order
    // of the map.
    ASSERT_EQ(p.blocks.size(), std::size(cases));
    // Holds the cells of all columns, which is enough to ask whether a label appears somewhere in
    // the table.
    std::set<std::string> table(p.label_table.begin(), p.label_table.end());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const drawn_block &b = p.blocks[i];
        ASSERT_EQ(b.labels.size(), 1u);
        EXPECT_EQ(b.labels[0].content, cases[i].shown);
        // Includes the closing quote and the line end after it, so a label that is cut short or
        // runs on does not match.
        EXPECT_NE(b.title.find("label '" + cases[i].shown + "'\n"), std::string::npos) << b.title;
        EXPECT_EQ(table.count(cases[i].shown), 1u);
    }
}

} // namespace
