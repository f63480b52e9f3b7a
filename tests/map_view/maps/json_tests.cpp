// map-view --json: the parsed map and its summary, for other tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "map_text.h"
#include "memory_map.h"
#include "view_support.h"

namespace {

using nlohmann::json;

// map-view --json on `text`; fails the test unless it succeeds with JSON.
json view_json(const std::string &text) {
    // The folder lives until the function returns, which is long enough: the run has finished by
    // then and its output is held in the result.
    scratch_dir dir;
    child_result view = run_map_view({"--json", dir.file("input.map", text)});
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one. After a failure the code goes on to the parse.
    EXPECT_EQ(view.exit_code, 0) << view.err;
    EXPECT_EQ(view.err, "");
    // Output that is not JSON comes back as a discarded value instead of an exception, so callers
    // check for that before they use it.
    return json::parse(view.out, nullptr, false);
}

void expect_same_map(const json &report, const memory_map &map) {
    ASSERT_FALSE(report.is_discarded());
    const json &regions = report.at("regions");
    // Stops before the loop when the counts differ, as regions[i] below must exist; the blocks get
    // the same guard.
    ASSERT_EQ(regions.size(), map.regions.size());
    for (size_t i = 0; i < map.regions.size(); ++i) {
        const map_region &r = map.regions[i];
        const json &region = regions[i];
        SCOPED_TRACE("region " + address_text(r.start));
        // Addresses are compared as text in the report, while lengths, sizes and offsets are
        // numbers.
        EXPECT_EQ(region.at("start"), address_text(r.start));
        EXPECT_EQ(region.at("end"), address_text(r.end));
        EXPECT_EQ(region.at("length"), r.length);
        ASSERT_EQ(region.at("blocks").size(), r.blocks.size());
        for (size_t j = 0; j < r.blocks.size(); ++j) {
            const map_block &b = r.blocks[j];
            const json &block = region.at("blocks")[j];
            SCOPED_TRACE("block " + address_text(b.start));
            EXPECT_EQ(block.at("start"), address_text(b.start));
            EXPECT_EQ(block.at("end"), address_text(b.end));
            EXPECT_EQ(block.at("offset"), b.start - r.start);
            EXPECT_EQ(block.at("id"), b.id);
            EXPECT_EQ(block.at("label"), b.name);
            EXPECT_EQ(block.at("size"), b.size);
            EXPECT_EQ(block.at("usage"), b.usage);
            EXPECT_EQ(block.at("usable"), b.usable);
            EXPECT_EQ(block.at("free"), b.usage == 0);
            // The free tail is what a used block leaves over: 4096 bytes with a usage of 100 leave
            // 3996. A free block reports 0, as its space is counted under free blocks instead.
            EXPECT_EQ(block.at("free_tail"), b.usage == 0 ? 0 : b.size - b.usage);
        }
    }
}

void expect_totals(const json &report, const memory_map &map) {
    ASSERT_FALSE(report.is_discarded());
    // The totals are worked out from the parsed map and not from the report, so a wrong sum in the
    // report cannot confirm itself.
    map_totals t = totals_of(map);
    const json &s = report.at("summary");
    EXPECT_EQ(s.at("regions"), map.regions.size());
    EXPECT_EQ(s.at("blocks"), t.blocks);
    EXPECT_EQ(s.at("free_blocks"), t.free_blocks);
    EXPECT_EQ(s.at("mapped"), t.mapped);
    EXPECT_EQ(s.at("in_use"), t.in_use);
    EXPECT_EQ(s.at("in_free_tails"), t.in_free_tails);
    EXPECT_EQ(s.at("in_free_blocks"), t.in_free_blocks);
    EXPECT_EQ(s.at("largest_free_tail"), t.largest_free_tail);
    EXPECT_EQ(s.at("largest_free_block"), t.largest_free_block);
    // A map of nothing has no mapped bytes, and its share is taken as 0 to avoid dividing by zero.
    double share = t.mapped ? static_cast<double>(t.in_use) / t.mapped : 0;
    // The share is a fraction that passes through decimal text, so it is compared within a small
    // tolerance.
    EXPECT_NEAR(s.at("share_in_use").get<double>(), share, 1e-6);
    const json &labels = report.at("labels");
    ASSERT_EQ(labels.size(), t.labels.size());
    for (const json &use : labels) {
        std::string label = use.at("label");
        SCOPED_TRACE(label);
        // This comes before the lookups because operator[] would add a label that is missing, with
        // zeros, and hide the mistake. The order of the labels in the report is not checked.
        ASSERT_EQ(t.labels.count(label), 1u);
        EXPECT_EQ(use.at("blocks"), t.labels[label].first);
        EXPECT_EQ(use.at("in_use"), t.labels[label].second);
    }
}

TEST(json, reuse_mixed_map_and_totals) {
    child_result run = run_child({REUSE_MIXED});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string error;
    std::vector<memory_map> maps = parse_maps(run.out, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(maps.size(), 1u);
    // The program's whole output goes in, as a user would pipe it, and parse_maps has read the
    // same text.
    json report = view_json(run.out);
    expect_same_map(report, maps[0]);
    expect_totals(report, maps[0]);
}

TEST(json, a_map_of_nothing_has_zero_totals) {
    json report = view_json(std::string(map_title) + "\n");
    ASSERT_FALSE(report.is_discarded());
    // Having no regions must give an empty array, not null and not a missing key.
    EXPECT_EQ(report.at("regions"), json::array());
    EXPECT_EQ(report.at("labels"), json::array());
    for (const char *total : {"regions", "blocks", "mapped", "in_use", "largest_free_block"})
        EXPECT_EQ(report.at("summary").at(total), 0) << total;
}

// Labels are bytes: JSON must carry quotes, backslashes, control bytes and
// characters beyond ASCII as they are, and say which bytes a label that is
// not UTF-8 held.
TEST(json, labels_keep_their_bytes) {
    const struct {
        const char *name;
        // In the last case ff can never occur in UTF-8, and c3 opens a two-byte character that '('
        // cannot finish. Each of the two becomes U+FFFD, written ef bf bd, and '(' stays. The
        // bytes field then holds all five original bytes as ten hexadecimal digits.
        std::string label, json_label, bytes; // bytes: "" when the label is UTF-8
    } cases[] = {
        {"quotes and backslash", "say \"hi\" \\ 'x'", "say \"hi\" \\ 'x'", ""},
        {"markup", "<b>&amp;</b>", "<b>&amp;</b>", ""},
        {"control bytes", "\x01\t\x1b[0m\x7f", "\x01\t\x1b[0m\x7f", ""},
        {"newline", "two\nlines", "two\nlines", ""},
        {"beyond ASCII", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82", ""},
        {"not UTF-8", "ab\xff\xc3(", "ab\xef\xbf\xbd\xef\xbf\xbd(", "6162ffc328"},
    };
    // One block for each case, in the same order, lets the loop below match them by index.
    std::vector<block_spec> blocks;
    for (const auto &c : cases)
        blocks.push_back({512, 200, c.label});
    json report = view_json(map_text({{0x7f0000100000, blocks}}));
    ASSERT_FALSE(report.is_discarded());
    const json &drawn = report.at("regions").at(0).at("blocks");
    ASSERT_EQ(drawn.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(drawn[i].at("label"), cases[i].json_label);
        // For a valid label the key must be absent, not just empty. In the other branch a missing
        // key reads as an empty string, which fails the comparison without throwing.
        if (cases[i].bytes.empty())
            EXPECT_FALSE(drawn[i].contains("label_bytes"));
        else
            EXPECT_EQ(drawn[i].value("label_bytes", ""), cases[i].bytes);
    }
}

TEST(json, of_several_maps_the_last_is_reported) {
    const std::string first = map_text({{0x7f0000100000, {{4096, 1000, "first"}}}});
    const std::string last = map_text({{0x7f0000200000, {{1024, 0, ""}, {3072, 100, "last"}}}});
    std::string error;
    // Only the last map's text is parsed for the expected values. The two maps differ in base
    // address, labels and number of blocks, so reporting the first one, or both, would fail.
    std::vector<memory_map> maps = parse_maps(last, &error);
    ASSERT_EQ(error, "");
    json report = view_json(first + "program output\n" + last);
    expect_same_map(report, maps.at(0));
    expect_totals(report, maps.at(0));
}

} // namespace
