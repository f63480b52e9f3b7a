// The one page that shows a history, made of page.html, page.css and
// page.js (embedded at build time). map-view timeline writes it as one file
// with the style, the script and the history's data inside; serve sends the
// HTML with the style and script as files of their own (/page.css,
// /page.js), so that a Content-Security-Policy of the page's own origin
// allows them, and the page asks serve for the data.
#ifndef MAP_VIEW_PAGE_H
#define MAP_VIEW_PAGE_H

#include <string>
#include <string_view>

#include "output.h"
#include "page_data.h"

namespace map_view {

std::string_view page_style();
std::string_view page_script();

// The HTML as serve sends it: no data, the style and script linked.
std::string served_page();

// The whole page with the data inside, as map-view timeline writes it.
void write_timeline_page(output &out, const page_data &data);

} // namespace map_view

#endif
