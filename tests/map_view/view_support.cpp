/*
 * Runs map-view and xmllint as child processes and turns an SVG text into a picture that tests can
 * compare. read_picture parses it with libxml2 and passes the root's children to walk, which
 * follows document order, gives block groups to read_block and sorts other texts and legend
 * rectangles by the class of the nearest enclosing group. find_block compares addresses as text,
 * so address_text has to write them as the drawing does. totals_of works from the map alone, which
 * gives the tests figures to hold against the drawn ones.
 */
#include "view_support.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

child_result run_map_view(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{MAP_VIEW};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv);
}

std::string xml_complaint(const std::string &path) {
    child_result result = run_child({XMLLINT, "--noout", "--huge", path});
    // Output on standard error counts as a complaint even when the exit code is 0, so warnings are
    // reported too.
    if (result.exit_code == 0 && result.err.empty())
        return "";
    return "xmllint exit " + std::to_string(result.exit_code) + ": " + result.err.substr(0, 2000);
}

std::string address_text(uintptr_t address) {
    // Room for "0x", the 16 digits of a 64-bit address and the final zero, 19 characters in all.
    char text[24];
    snprintf(text, sizeof text, "0x%" PRIxPTR, address);
    return text;
}

namespace {

std::string attribute(xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    // A missing attribute reads as an empty text, which number then turns into 0. Otherwise
    // xmlGetProp returns a copy that has to be freed here.
    if (!value)
        return "";
    std::string text(reinterpret_cast<char *>(value));
    xmlFree(value);
    return text;
}

double number(xmlNode *node, const char *name) { return atof(attribute(node, name).c_str()); }

std::string content(xmlNode *node) {
    xmlChar *value = xmlNodeGetContent(node);
    std::string text(value ? reinterpret_cast<char *>(value) : "");
    xmlFree(value);
    return text;
}

bool named(xmlNode *node, const char *name) {
    // The type is checked first, so text and comment nodes never match.
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

drawn_rect rect_of(xmlNode *node) {
    return {attribute(node, "class"), attribute(node, "fill"), number(node, "x"),
            number(node, "y"),        number(node, "width"),  number(node, "height")};
}

void read_block(xmlNode *group, picture &p) {
    drawn_block block;
    block.start = attribute(group, "data-start");
    // Looks at direct children only; anything nested deeper in a block's group is not recorded.
    for (xmlNode *child = group->children; child; child = child->next) {
        if (named(child, "title"))
            block.title = content(child);
        else if (named(child, "rect"))
            block.rects.push_back(rect_of(child));
        else if (named(child, "text"))
            block.labels.push_back({content(child), number(child, "x"), number(child, "y")});
    }
    p.blocks.push_back(block);
}

// A group that is not a block replaces the current group name for everything below it, even with
// an empty one if it has no class.
void walk(xmlNode *node, picture &p, const std::string &group) {
    for (; node; node = node->next) {
        if (named(node, "g")) {
            std::string kind = attribute(node, "class");
            if (kind == "block")
                read_block(node, p);
            else
                walk(node->children, p, kind);
        } else if (named(node, "text")) {
            (group == "labels" ? p.label_table : p.texts).push_back(content(node));
        } else if (named(node, "rect") && group == "legend") {
            p.legend.push_back(rect_of(node));
        } else {
            // Other elements are searched with the group unchanged, so a wrapper does not hide the
            // texts inside it.
            walk(node->children, p, group);
        }
    }
}

} // namespace

picture read_picture(const std::string &svg) {
    picture p;
    // The flags keep the parser off the network, lift its size limits and silence its messages.
    xmlDoc *document = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "picture.svg",
                                     nullptr, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR |
                                                  XML_PARSE_NOWARNING);
    if (!document) {
        p.error = "not well-formed XML";
        return p;
    }
    xmlNode *root = xmlDocGetRootElement(document);
    if (!named(root, "svg"))
        p.error = "the root element is not <svg>";
    else
        walk(root->children, p, "");
    // The picture holds copies of all strings, so it outlives the document.
    xmlFreeDoc(document);
    return p;
}

const drawn_block *find_block(const picture &p, uintptr_t address) {
    const std::string start = address_text(address);
    for (const drawn_block &block : p.blocks)
        if (block.start == start)
            return &block;
    return nullptr;
}

map_totals totals_of(const memory_map &map) {
    map_totals t;
    for (const map_region &r : map.regions) {
        t.mapped += r.length;
        for (const map_block &b : r.blocks) {
            ++t.blocks;
            // A free block counts towards neither tails nor labels, so the label table covers
            // blocks in use only.
            if (b.usage == 0) {
                ++t.free_blocks;
                t.in_free_blocks += b.size;
                t.largest_free_block = std::max<uint64_t>(t.largest_free_block, b.size);
                continue;
            }
            t.in_use += b.usage;
            t.in_free_tails += b.size - b.usage;
            t.largest_free_tail = std::max<uint64_t>(t.largest_free_tail, b.size - b.usage);
            // operator[] starts a new label at zero blocks and zero bytes.
            t.labels[b.name].first += 1;
            t.labels[b.name].second += b.usage;
        }
    }
    return t;
}
