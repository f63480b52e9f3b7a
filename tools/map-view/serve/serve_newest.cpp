#include "serve_newest.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "text.h"

namespace map_view::serve {

namespace {

// Kept bodies: the one a following page holds, and one for a second page
// (or a request still on its way when the next is made).
constexpr size_t kept_bodies = 2;

size_t shared_prefix(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
}

// The strings as runs of those the page holds ([first, count]) and the
// texts it does not: a new record's strings go before the frames' names,
// which then move as a whole.
void append_strings_after(std::string &out, const std::vector<std::string> &strings,
                          const std::vector<std::string> &held) {
    std::unordered_map<std::string_view, size_t> held_at;
    for (size_t i = 0; i < held.size(); ++i)
        held_at.emplace(held[i], i);
    out += ",\"strings\":[";
    bool first = true;
    for (size_t i = 0; i < strings.size();) {
        out += first ? "" : ",";
        first = false;
        auto found = held_at.find(strings[i]);
        if (found == held_at.end()) {
            append_json_string(out, strings[i++]);
            continue;
        }
        size_t from = found->second, count = 1;
        while (i + count < strings.size() && from + count < held.size() &&
               strings[i + count] == held[from + count])
            ++count;
        out += "[" + std::to_string(from) + "," + std::to_string(count) + "]";
        i += count;
    }
    out += "]";
}

} // namespace

std::shared_ptr<const sent_body> find_sent(sent_bodies *sent, uint64_t records, uint32_t check) {
    std::lock_guard<std::mutex> hold(sent->lock);
    for (const auto &body : sent->kept)
        if (body->records == records && body->check == check)
            return body;
    return nullptr;
}

void keep_sent(sent_bodies *sent, const page_data &data, uint64_t records) {
    auto body = std::make_shared<sent_body>();
    body->records = records;
    std::string all;
    for (const std::string *section : data.section_bytes()) {
        body->sections.push_back(*section);
        all += *section;
    }
    body->check = page_check(all);
    body->strings = data.strings();
    std::lock_guard<std::mutex> hold(sent->lock);
    sent->kept.push_back(std::move(body));
    while (sent->kept.size() > kept_bodies)
        sent->kept.pop_front();
}

std::string body_after(const page_data &data, const sent_body &base) {
    std::string all;
    std::string out = data.meta(&all, false);
    out.pop_back(); // the description's closing brace: more fields follow
    append_strings_after(out, data.strings(), base.strings);
    const std::vector<const std::string *> sections = data.section_bytes();
    std::string added, keep;
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t shared = i < base.sections.size() ? shared_prefix(*sections[i], base.sections[i]) : 0;
        keep += (i ? "," : "") + std::to_string(shared);
        added.append(*sections[i], shared, std::string::npos);
    }
    out += ",\"delta\":{\"base\":" + std::to_string(base.check) + ",\"keep\":[" + keep + "]}}\n";
    out += added;
    return out;
}

} // namespace map_view::serve
