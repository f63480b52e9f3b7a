/*
 * Cuts the embedded HTML at its markers and joins the pieces again in one of two ways. The served
 * form puts links to the style and script in the gaps and leaves the data's place empty. The
 * written form streams everything inline.
 */
#include "page.h"

namespace map_view {

// The page's parts, embedded at build time.
extern const char page_html[], page_css[], page_js[];
extern const size_t page_html_size, page_css_size, page_js_size;

namespace {

// Where the parts go into page.html.
constexpr std::string_view style_marker = "<!-- page style -->";
constexpr std::string_view data_marker = "<!-- timeline data -->";
constexpr std::string_view script_marker = "<!-- page script -->";

// page.html cut at its three markers: the text before each, and after the last.
struct html_pieces {
    std::string_view head, middle, tail, end;
};

html_pieces cut_page() {
    std::string_view html(page_html, page_html_size);
    // The markers must all be present, in this order: each length below is an unsigned difference
    // of neighbouring positions.
    size_t style = html.find(style_marker), data = html.find(data_marker),
           script = html.find(script_marker);
    return {html.substr(0, style),
            html.substr(style + style_marker.size(), data - style - style_marker.size()),
            html.substr(data + data_marker.size(), script - data - data_marker.size()),
            html.substr(script + script_marker.size())};
}

} // namespace

std::string_view page_style() { return {page_css, page_css_size}; }
std::string_view page_script() { return {page_js, page_js_size}; }

std::string served_page() {
    html_pieces p = cut_page();
    std::string out;
    // The two tags add 72 characters, so 128 spare bytes avoid a second allocation.
    out.reserve(page_html_size + 128);
    out += p.head;
    out += "<link rel=\"stylesheet\" href=\"/page.css\">";
    out += p.middle;
    out += p.tail;
    out += "<script src=\"/page.js\"></script>";
    out += p.end;
    return out;
}

void write_timeline_page(output &out, const page_data &data) {
    html_pieces p = cut_page();
    out << p.head << "<style>\n" << page_style() << "</style>" << p.middle;
    // The data's elements precede the script, so they are already parsed when it runs.
    data.write(out);
    out << p.tail << "<script>\n" << page_script() << "</script>" << p.end;
}

} // namespace map_view
