// Labels are arbitrary bytes: how they are made fit for SVG and JSON.
#include <gtest/gtest.h>

#include <algorithm>

#include "terminal.h"
#include "text.h"

namespace {

// Tables of input bytes and expected text are run through the functions that make labels
// printable, check UTF-8, escape for XML and JSON, word byte figures and shorten names. The cases
// share no state, so their order does not matter. What they share is the constant below, the three
// UTF-8 bytes of U+FFFD, which the expected texts hold wherever input cannot be kept.
const std::string replacement = "\xef\xbf\xbd";

// An undecodable sequence costs one mark per byte, not one in all: the surrogate ED A0 80 gives
// three, F4 90 80 80 four. U+FFFE and U+FFFF do decode, so each gives a single mark for its three
// bytes. A control character's picture is U+2400 plus its code, so 0x1b becomes U+241B; delete has
// its own, U+2421.
TEST(text, printable_labels_are_valid_utf8_without_control_characters) {
    const struct {
        const char *name;
        std::string bytes, printable;
    } cases[] = {
        {"plain", "Test Allocation: 0", "Test Allocation: 0"},
        {"two-, three- and four-byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
        {"control characters as their pictures", std::string("\x01\t\n\x1b", 4),
         "\xe2\x90\x81\xe2\x90\x89\xe2\x90\x8a\xe2\x90\x9b"},
        {"delete", "a\x7f", "a\xe2\x90\xa1"},
        {"a byte that starts nothing", "a\xff" "b", "a" + replacement + "b"},
        {"a lead byte without its continuation", "\xc3(", replacement + "("},
        {"a sequence cut by the end", "ab\xe2\x82", "ab" + replacement + replacement},
        {"an overlong form", "\xc0\xaf", replacement + replacement},
        {"an overlong three-byte form", "\xe0\x80\xaf", replacement + replacement + replacement},
        {"a surrogate", "\xed\xa0\x80", replacement + replacement + replacement},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80",
         replacement + replacement + replacement + replacement},
        {"the non-characters XML forbids", "\xef\xbf\xbe\xef\xbf\xbf", replacement + replacement},
        {"the last code points that are allowed", "\xef\xbf\xbd\xf4\x8f\xbf\xbf",
         "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_view::printable_label(c.bytes), c.printable);
        // The result has to be valid UTF-8 even where the input was not.
        EXPECT_TRUE(map_view::is_valid_utf8(map_view::printable_label(c.bytes)));
    }
}

// Validity is looser than printability: U+FFFE passes here though printable_label replaces it. C1
// BF and F0 80 80 80 are overlong, ED BF BF is a surrogate, and F5 would start a code point beyond
// U+10FFFF.
TEST(text, utf8_validity) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xa9", true},
        {"\xef\xbf\xbe", true}, // a non-character, but valid UTF-8
        {"\xf4\x8f\xbf\xbf", true},
        {"\xc3", false},
        {"\x80", false},
        {"\xc1\xbf", false},
        {"\xed\xbf\xbf", false},
        {"\xf0\x80\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(map_view::is_valid_utf8(c.bytes), c.valid) << map_view::hex_bytes(c.bytes);
}

// Both kinds of quote are escaped in XML, so the text fits an attribute quoted either way. The
// JSON literal includes its own quotes; bytes below 0x20 are escaped, while delete and valid
// multi-byte characters go through as they are.
TEST(text, xml_and_json_escaping) {
    std::string xml;
    map_view::append_xml_escaped(xml, "<a href=\"x\">&'</a>");
    EXPECT_EQ(xml, "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");

    const struct {
        std::string bytes, literal;
    } cases[] = {
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {std::string("\n\t\r\x01\x1f", 5), "\"\\n\\t\\r\\u0001\\u001f\""},
        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
        {"a\xff", "\"a" + replacement + "\""},
    };
    for (const auto &c : cases) {
        // A fresh string for each case, because the function appends to what is there.
        std::string literal;
        map_view::append_json_string(literal, c.bytes);
        EXPECT_EQ(literal, c.literal) << map_view::hex_bytes(c.bytes);
    }
}

TEST(text, byte_figures_take_the_largest_unit_below_1024_of_it) {
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {7880, "7.7 KiB"},
        {1048524, "1023.9 KiB"},
        // 1023.96 KiB would round to 1024.0 KiB: it is 1.0 MiB.
        {1048535, "1.0 MiB"},
        {67487322, "64.4 MiB"},
        {5ull << 30, "5.0 GiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(map_view::bytes_text(c.bytes), c.text) << c.bytes;
    // A change carries its sign, except zero, and is rounded as a plain figure is: 6138314 /
    // 1048576 is 5.85, shown as +5.9.
    EXPECT_EQ(map_view::bytes_change_text(-80), "-80 B");
    EXPECT_EQ(map_view::bytes_change_text(6138314), "+5.9 MiB");
    EXPECT_EQ(map_view::bytes_change_text(0), "0 B");
}

// The width counts bytes, the three dots included. At 30, 27 bytes remain: 14 from the front and
// 13 from the back. At 16 the front's 7 bytes would part a two-byte character, so it keeps 6 and
// the result is 15 bytes long.
TEST(text, long_names_lose_their_middle) {
    const std::string name = "std::_Rb_tree<int, std::pair<int const, int>>::_M_insert() in prog";
    const struct {
        const char *name;
        std::string text;
        size_t width;
        std::string cut;
    } cases[] = {
        {"no limit", name, 0, name},
        {"fits", name, name.size(), name},
        {"one too long", name, name.size() - 1,
         "std::_Rb_tree<int, std::pair<in...nst, int>>::_M_insert() in prog"},
        {"cut to 30", name, 30, "std::_Rb_tree<...ert() in prog"},
        {"never under 16", name, 5, "std::_R...n prog"},
        {"a character is not parted", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 16,
         "\xc3\xa9\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cut = map_view::cut_middle(c.text, c.width);
        EXPECT_EQ(cut, c.cut);
        // Width 0 means no limit, and a width under 16 is treated as 16, hence the maximum.
        if (c.width) {
            EXPECT_LE(cut.size(), std::max<size_t>(c.width, 16));
        }
    }
}

} // namespace
