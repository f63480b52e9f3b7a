#include "simulate_report.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "text.h"

namespace map_view::history {

std::string recorded_strategies(const history_facts &h) {
    if (h.strategies.read.empty())
        return "no strategy (no allocation)";
    return strategy_text(h.strategies);
}

namespace {

std::string fixed(double value, int digits) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

double seconds_of(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

} // namespace

std::string simulation_table(const history_facts &h, const std::vector<simulation_outcome> &runs) {
    std::string out = "simulate: " + h.name + ": " + std::to_string(h.records) +
                      " records of " + printable_label(h.head.program) + ", recorded under " +
                      recorded_strategies(h) + "\n\n";
    struct row {
        const char *title;
        std::string (*cell)(const simulation_outcome &);
    };
    const row rows[] = {
        {"peak bytes mapped", [](const simulation_outcome &o) { return std::to_string(o.peak_mapped); }},
        {"  at record", [](const simulation_outcome &o) { return std::to_string(o.peak_mapped_record); }},
        {"  at time (s)", [](const simulation_outcome &o) { return fixed(seconds_of(o.peak_mapped_ns), 6); }},
        {"peak bytes in use", [](const simulation_outcome &o) { return std::to_string(o.peak_in_use); }},
        {"  at record", [](const simulation_outcome &o) { return std::to_string(o.peak_in_use_record); }},
        {"  at time (s)", [](const simulation_outcome &o) { return fixed(seconds_of(o.peak_in_use_ns), 6); }},
        {"peak mapped / peak in use", [](const simulation_outcome &o) { return fixed(o.fragmentation(), 3); }},
        {"bytes mapped at end", [](const simulation_outcome &o) { return std::to_string(o.mapped_at_end); }},
        {"bytes in use at end", [](const simulation_outcome &o) { return std::to_string(o.in_use_at_end); }},
        {"regions mapped", [](const simulation_outcome &o) { return std::to_string(o.regions_mapped); }},
        {"regions unmapped", [](const simulation_outcome &o) { return std::to_string(o.regions_unmapped); }},
        {"searches", [](const simulation_outcome &o) { return std::to_string(o.searches); }},
        {"blocks visited per search, mean", [](const simulation_outcome &o) { return fixed(o.mean_visited(), 1); }},
        {"blocks visited per search, worst", [](const simulation_outcome &o) { return std::to_string(o.most_visited); }},
        {"requests refused", [](const simulation_outcome &o) { return std::to_string(o.refused); }},
        {"records written", [](const simulation_outcome &o) { return std::to_string(o.records_written); }},
        {"simulation time (s)", [](const simulation_outcome &o) { return fixed(o.seconds, 3); }},
    };
    auto pad_left = [](std::string text, size_t width) {
        return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
    };
    const size_t title_width = 34, cell_width = 14;
    out += std::string(title_width, ' ');
    for (const simulation_outcome &o : runs)
        out += pad_left(o.strategy.name, cell_width);
    out += '\n';
    for (const row &r : rows) {
        std::string line = r.title;
        line.resize(title_width, ' ');
        for (const simulation_outcome &o : runs)
            line += pad_left(r.cell(o), cell_width);
        out += line + '\n';
    }
    return out;
}

std::string simulation_json(const history_facts &h, const std::vector<simulation_outcome> &runs) {
    nlohmann::ordered_json doc;
    doc["history"] = h.name;
    doc["program"] = printable_label(h.head.program);
    doc["records"] = h.records;
    doc["recorded_under"] = recorded_strategies(h);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const simulation_outcome &o : runs) {
        nlohmann::ordered_json s;
        s["strategy"] = o.strategy.name;
        s["peak_mapped"] = o.peak_mapped;
        s["peak_mapped_record"] = o.peak_mapped_record;
        s["peak_mapped_seconds"] = seconds_of(o.peak_mapped_ns);
        s["peak_in_use"] = o.peak_in_use;
        s["peak_in_use_record"] = o.peak_in_use_record;
        s["peak_in_use_seconds"] = seconds_of(o.peak_in_use_ns);
        s["peak_mapped_per_peak_in_use"] = o.fragmentation();
        s["mapped_at_end"] = o.mapped_at_end;
        s["in_use_at_end"] = o.in_use_at_end;
        s["regions_mapped"] = o.regions_mapped;
        s["regions_unmapped"] = o.regions_unmapped;
        s["searches"] = o.searches;
        s["blocks_visited"] = o.visited;
        s["blocks_visited_mean"] = o.mean_visited();
        s["blocks_visited_worst"] = o.most_visited;
        s["refused"] = o.refused;
        s["records_written"] = o.records_written;
        s["seconds"] = o.seconds;
        list.push_back(std::move(s));
    }
    doc["strategies"] = std::move(list);
    return doc.dump(2) + "\n";
}

namespace {

const char *colour_of(const simulated_strategy &s) {
    if (s.recorded)
        return "#455a64";
    switch (s.how) {
    case strategy::first_fit:
        return "#1e88e5";
    case strategy::best_fit:
        return "#43a047";
    case strategy::worst_fit:
        return "#fb8c00";
    case strategy::none:
        break;
    }
    return "#8e24aa";
}

// "1.5 MiB", "640 KiB", "512 B".
std::string bytes_text(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, bytes == static_cast<double>(static_cast<uint64_t>(bytes))
                                    ? "%.0f %s" : "%.1f %s",
             bytes, units[unit]);
    return text;
}

// A step of 1, 2 or 5 times a power of ten (of 1024 for bytes) that cuts
// `top` into about `parts`.
double tick_step(double top, int parts, double base) {
    double raw = top / parts, scale = 1;
    while (scale * base <= raw)
        scale *= base;
    for (double m : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0})
        if (scale * m >= raw)
            return scale * m;
    return scale * base;
}

std::string num(double v) { return fixed(v, 1); }

} // namespace

std::string simulation_chart(const history_facts &h, const std::vector<simulation_outcome> &runs) {
    const int width = 960, height = 480, left = 96, right = 24, top = 84, bottom = 56;
    const int plot_w = width - left - right, plot_h = height - top - bottom;
    uint64_t highest = 1;
    for (const simulation_outcome &o : runs)
        for (size_t i = 0; i < o.mapped_chart.size(); ++i)
            highest = std::max({highest, o.mapped_chart[i], o.in_use_chart[i]});
    double y_step = tick_step(static_cast<double>(highest), 5, 1024);
    double y_top = y_step * static_cast<double>(static_cast<uint64_t>(highest / y_step) + 1);
    double records = static_cast<double>(std::max<uint64_t>(1, h.records));
    double x_step = tick_step(records, 6, 10);
    auto x_of = [&](double record) { return left + record / records * plot_w; };
    auto y_of = [&](double bytes) { return top + plot_h - bytes / y_top * plot_h; };

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
           "width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" font-family=\"monospace\" font-size=\"11\">\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    auto text = [&](double x, double y, const std::string &content, const char *attributes) {
        out += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"";
        if (*attributes)
            out += std::string(" ") + attributes;
        out += ">";
        append_xml_escaped(out, content);
        out += "</text>\n";
    };
    text(16, 22, "Bytes mapped over the run, under each strategy",
         "font-size=\"16\" font-weight=\"bold\"");
    text(16, 40,
         printable_label(h.head.program) + ", " + std::to_string(h.records) +
             " records (" + h.name + "), recorded under " + recorded_strategies(h),
         "class=\"summary\"");
    // The legend: one key per strategy, and the bytes in use.
    out += "<g class=\"legend\">\n";
    double x = 16;
    for (const simulation_outcome &o : runs) {
        out += "<rect x=\"" + num(x) + "\" y=\"52\" width=\"14\" height=\"4\" fill=\"" +
               colour_of(o.strategy) + "\"/>\n";
        std::string key = o.strategy.name + " (peak " + bytes_text(double(o.peak_mapped)) + ")";
        text(x + 20, 58, key, "");
        x += 20 + 6.6 * static_cast<double>(key.size()) + 24;
    }
    out += "<line x1=\"" + num(x) + "\" y1=\"54\" x2=\"" + num(x + 14) +
           "\" y2=\"54\" stroke=\"#757575\" stroke-width=\"2\" stroke-dasharray=\"3 2\"/>\n";
    text(x + 20, 58, "in use", "");
    out += "</g>\n";
    // Axes, grid and ticks.
    out += "<g class=\"axes\" stroke=\"#e0e0e0\">\n";
    for (double v = 0; v <= y_top + 0.5; v += y_step)
        out += "<line x1=\"" + num(left) + "\" y1=\"" + num(y_of(v)) + "\" x2=\"" +
               num(left + plot_w) + "\" y2=\"" + num(y_of(v)) + "\"/>\n";
    out += "</g>\n<g class=\"ticks\">\n";
    for (double v = 0; v <= y_top + 0.5; v += y_step)
        text(left - 6, y_of(v) + 4, bytes_text(v), "text-anchor=\"end\"");
    for (double v = 0; v <= records + 0.5; v += x_step)
        text(x_of(v), top + plot_h + 16, std::to_string(static_cast<uint64_t>(v)),
             "text-anchor=\"middle\"");
    text(left + plot_w / 2.0, height - 14, "record", "text-anchor=\"middle\"");
    out += "</g>\n";
    out += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(plot_w) +
           "\" height=\"" + num(plot_h) + "\" fill=\"none\" stroke=\"#9e9e9e\"/>\n";
    // Each series as steps: the largest value of each stretch of records
    // across that stretch.
    auto series = [&](const std::vector<uint64_t> &values, const std::string &attributes,
                      const std::string &name) {
        out += "<polyline class=\"series\" data-strategy=\"" + name + "\" fill=\"none\" " +
               attributes + " points=\"";
        size_t n = values.size();
        for (size_t i = 0; i < n; ++i) {
            double from = records * static_cast<double>(i) / static_cast<double>(n);
            double to = records * static_cast<double>(i + 1) / static_cast<double>(n);
            double y = y_of(static_cast<double>(values[i]));
            out += num(x_of(from)) + "," + num(y) + " " + num(x_of(to)) + "," + num(y) + " ";
        }
        out += "\"/>\n";
    };
    if (!runs.empty())
        series(runs[0].in_use_chart,
               "stroke=\"#757575\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\"", "in use");
    for (const simulation_outcome &o : runs)
        series(o.mapped_chart,
               std::string("stroke=\"") + colour_of(o.strategy) + "\" stroke-width=\"1.5\"",
               o.strategy.name);
    out += "</svg>\n";
    return out;
}

} // namespace map_view::history
