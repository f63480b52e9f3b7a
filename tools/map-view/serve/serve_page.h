// The page as serve sends it: its inline scripts and style sheets moved out
// into files of their own, so that the page's Content-Security-Policy can
// allow scripts and styles from its own origin only. The page is written
// with them inline, one file that is read and edited as such; a <script>
// that has a src already, or holds data rather than code (a type other than
// JavaScript's), stays as it is.
#ifndef MAP_VIEW_SERVE_PAGE_H
#define MAP_VIEW_SERVE_PAGE_H

#include <string>
#include <vector>

namespace map_view::serve {

struct page_part {
    std::string path; // "/page-1.js", "/page-2.css", ...
    std::string type; // its Content-Type
    std::string body;
};

struct served_page {
    std::string html;            // with a <script src> or <link> in each part's place
    std::vector<page_part> parts;
};

served_page split_page(const std::string &html);

// What every answer carries: only this origin's scripts, styles, images and
// connections, no plugins, and no page anywhere may frame this one.
extern const char content_security_policy[];

} // namespace map_view::serve

#endif
