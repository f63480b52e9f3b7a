#include "serve_page.h"

#include <cstring>

namespace map_view::serve {

const char content_security_policy[] =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

namespace {

// Whether a <script> tag's attributes make it code to run from a file: no
// src of its own, and no type, or JavaScript's or a module's.
bool inline_code(const std::string &attributes) {
    if (attributes.find("src=") != std::string::npos)
        return false;
    const size_t type = attributes.find("type=");
    if (type == std::string::npos)
        return true;
    for (const char *code : {"\"module\"", "\"text/javascript\"", "module", "text/javascript"})
        if (attributes.compare(type + 5, strlen(code), code) == 0)
            return true;
    return false;
}

// The element <tag ...>...</tag> found at `open` (which points at '<'),
// replaced in *html by a reference to a part of its own when `move` says
// its content goes; returns where to look on from.
size_t take_element(std::string *html, size_t open, const std::string &tag, served_page *page) {
    const size_t head_end = html->find('>', open);
    if (head_end == std::string::npos)
        return html->size();
    const std::string close = "</" + tag + ">";
    const size_t body_end = html->find(close, head_end);
    if (body_end == std::string::npos)
        return html->size();
    const std::string attributes = html->substr(open + 1 + tag.size(), head_end - open - 1 - tag.size());
    const bool script = tag == "script";
    if (script && !inline_code(attributes))
        return body_end + close.size();

    page_part part;
    part.path = "/page-" + std::to_string(page->parts.size() + 1) + (script ? ".js" : ".css");
    part.type = script ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
    part.body = html->substr(head_end + 1, body_end - head_end - 1);
    const std::string reference = script
                                      ? "<script" + attributes + " src=\"" + part.path + "\"></script>"
                                      : "<link rel=\"stylesheet\" href=\"" + part.path + "\">";
    html->replace(open, body_end + close.size() - open, reference);
    page->parts.push_back(std::move(part));
    return open + reference.size();
}

} // namespace

served_page split_page(const std::string &html) {
    served_page page;
    page.html = html;
    size_t at = 0;
    while (true) {
        const size_t script = page.html.find("<script", at), style = page.html.find("<style", at);
        const size_t open = std::min(script, style);
        if (open == std::string::npos)
            break;
        at = take_element(&page.html, open, open == script ? "script" : "style", &page);
    }
    return page;
}

} // namespace map_view::serve
