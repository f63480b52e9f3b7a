/*
 * Turns the figures of finished simulation runs into a text table, a JSON document or an SVG line
 * chart, each returned as one string for the caller to write. All three only read the facts and
 * outcomes they are given and keep nothing between calls, so they can be called in any order. The
 * table is built a row at a time across the runs, the JSON a run at a time. The chart first fixes
 * one scale from the values of all runs; axes and series then map records and bytes to pixels
 * through that scale, which is what makes the curves comparable.
 */
#include "simulate_report.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "text.h"

namespace map_view::history {

// Shared by the table, the JSON and the chart's heading, so that all three word it alike.
std::string recorded_strategies(const history_facts &h) {
    if (h.strategies.read.empty())
        return "no strategy (no allocation)";
    return strategy_text(h.strategies);
}

namespace {

// snprintf cuts text longer than 31 characters instead of overrunning the buffer.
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
    // The cell is a plain function pointer, so a row's lambda can capture nothing and must take
    // all it shows from the outcome passed in.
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
    // Text already as wide as the column comes back whole: a long number pushes its line out of
    // step but loses no digit.
    auto pad_left = [](std::string text, size_t width) {
        return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
    };
    // The longest title has 32 characters, which leaves two blanks before the first column. The
    // resize below would cut a title longer than 34.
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
    // The ordered variant writes keys in the order they are set here; the plain json type would
    // sort them by name.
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
        // The ratio is 0 when nothing was ever in use, so no division by zero reaches the JSON.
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

// The recorded flag is tested first because `how` holds a strategy even then, first_fit by
// default, and would give the run another strategy's colour. The last colour is the one for none.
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
    // Division stops at the last unit, so larger values stay in TiB with more digits.
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    // Whole values are written without a decimal: 2097152 gives "2 MiB", while 1572864 gives "1.5
    // MiB".
    snprintf(text, sizeof text, bytes == static_cast<double>(static_cast<uint64_t>(bytes))
                                    ? "%.0f %s" : "%.1f %s",
             bytes, units[unit]);
    return text;
}

// A step of 1, 2 or 5 times a power of ten (of 1024 for bytes) that cuts
// `top` into about `parts`.
double tick_step(double top, int parts, double base) {
    // The scale is the largest power of `base` not above the raw step, and the first multiple
    // reaching the raw step wins. With 10000000 bytes in 5 parts the raw step is 2000000, the
    // scale 1048576 and the result 2097152. For base 1024 a raw step above 500 scales fits no
    // multiple and takes the next power: 600000 gives 1048576. The scale starts at 1, so no step
    // is below 1.
    double raw = top / parts, scale = 1;
    while (scale * base <= raw)
        scale *= base;
    for (double m : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0})
        if (scale * m >= raw)
            return scale * m;
    return scale * base;
}

std::string num(double v) { return fixed(v, 1); }

// The chart's size and its plot's margins, in pixels.
const int chart_width = 960, chart_height = 480;
const int plot_left = 96, plot_right = 24, plot_top = 84, plot_bottom = 56;
// 840 by 340 pixels with the margins above.
const int plot_w = chart_width - plot_left - plot_right;
const int plot_h = chart_height - plot_top - plot_bottom;

// What the plot's axes run to, and their ticks' steps.
struct chart_scale {
    double records = 1; // the x axis's end
    double x_step = 1;
    double y_top = 1; // in bytes
    double y_step = 1;
};

chart_scale scale_of(const history_facts &h, const std::vector<simulation_outcome> &runs) {
    // Starting from 1 keeps the step and the axis above zero when no run has mapped anything or
    // there are no runs. The loop indexes both charts by the length of the mapped one, so a run's
    // two charts must be equally long.
    uint64_t highest = 1;
    for (const simulation_outcome &o : runs)
        for (size_t i = 0; i < o.mapped_chart.size(); ++i)
            highest = std::max({highest, o.mapped_chart[i], o.in_use_chart[i]});
    chart_scale c;
    c.y_step = tick_step(static_cast<double>(highest), 5, 1024);
    // Rounds down to whole steps and adds one, so the axis ends strictly above the highest value:
    // 10000000 with a step of 2097152 gives 5 steps, 10 MiB.
    c.y_top = c.y_step * static_cast<double>(static_cast<uint64_t>(highest / c.y_step) + 1);
    // x_of divides by this, so a history without records counts as one.
    c.records = static_cast<double>(std::max<uint64_t>(1, h.records));
    c.x_step = tick_step(c.records, 6, 10);
    return c;
}

double x_of(const chart_scale &c, double record) {
    return plot_left + record / c.records * plot_w;
}

// SVG's y grows downwards, so 0 bytes lies at the plot's bottom, 424, and y_top at 84.
double y_of(const chart_scale &c, double bytes) {
    return plot_top + plot_h - bytes / c.y_top * plot_h;
}

// The content is escaped here, so callers pass it raw; the attributes go in as they are and must
// already be valid markup.
void add_text(std::string &out, double x, double y, const std::string &content,
              const char *attributes) {
    out += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"";
    if (*attributes)
        out += std::string(" ") + attributes;
    out += ">";
    append_xml_escaped(out, content);
    out += "</text>\n";
}

// The title, the run it is of, and a key per strategy and for the bytes in use.
void add_heading(std::string &out, const history_facts &h,
                 const std::vector<simulation_outcome> &runs) {
    add_text(out, 16, 22, "Bytes mapped over the run, under each strategy",
             "font-size=\"16\" font-weight=\"bold\"");
    add_text(out, 16, 40,
             printable_label(h.head.program) + ", " + std::to_string(h.records) +
                 " records (" + h.name + "), recorded under " + recorded_strategies(h),
             "class=\"summary\"");
    out += "<g class=\"legend\">\n";
    double x = 16;
    for (const simulation_outcome &o : runs) {
        out += "<rect x=\"" + num(x) + "\" y=\"52\" width=\"14\" height=\"4\" fill=\"" +
               colour_of(o.strategy) + "\"/>\n";
        std::string key = o.strategy.name + " (peak " + bytes_text(double(o.peak_mapped)) + ")";
        add_text(out, x + 20, 58, key, "");
        // Advances past the swatch, the key's estimated width at 6.6 pixels a character, and a
        // gap. A key of 24 characters moves x from 16 to 218.4.
        x += 20 + 6.6 * static_cast<double>(key.size()) + 24;
    }
    out += "<line x1=\"" + num(x) + "\" y1=\"54\" x2=\"" + num(x + 14) +
           "\" y2=\"54\" stroke=\"#757575\" stroke-width=\"2\" stroke-dasharray=\"3 2\"/>\n";
    add_text(out, x + 20, 58, "in use", "");
    out += "</g>\n";
}

// Axes, grid and ticks, and the plot's frame.
void add_axes(std::string &out, const chart_scale &c) {
    out += "<g class=\"axes\" stroke=\"#e0e0e0\">\n";
    // The added half keeps the line at the top itself despite rounding; steps are at least 1, so
    // it lets no extra one in.
    for (double v = 0; v <= c.y_top + 0.5; v += c.y_step)
        out += "<line x1=\"" + num(plot_left) + "\" y1=\"" + num(y_of(c, v)) + "\" x2=\"" +
               num(plot_left + plot_w) + "\" y2=\"" + num(y_of(c, v)) + "\"/>\n";
    out += "</g>\n<g class=\"ticks\">\n";
    for (double v = 0; v <= c.y_top + 0.5; v += c.y_step)
        add_text(out, plot_left - 6, y_of(c, v) + 4, bytes_text(v), "text-anchor=\"end\"");
    // The x axis ends at the record count, not at a whole step, so the last tick may stand short
    // of the frame: 1050 records are ticked up to 1000.
    for (double v = 0; v <= c.records + 0.5; v += c.x_step)
        add_text(out, x_of(c, v), plot_top + plot_h + 16,
                 std::to_string(static_cast<uint64_t>(v)), "text-anchor=\"middle\"");
    add_text(out, plot_left + plot_w / 2.0, chart_height - 14, "record",
             "text-anchor=\"middle\"");
    out += "</g>\n";
    out += "<rect x=\"" + num(plot_left) + "\" y=\"" + num(plot_top) + "\" width=\"" +
           num(plot_w) + "\" height=\"" + num(plot_h) + "\" fill=\"none\" stroke=\"#9e9e9e\"/>\n";
}

// A series as steps: the largest value of each stretch of records across
// that stretch.
void add_series(std::string &out, const chart_scale &c, const std::vector<uint64_t> &values,
                const std::string &attributes, const std::string &name) {
    out += "<polyline class=\"series\" data-strategy=\"" + name + "\" fill=\"none\" " +
           attributes + " points=\"";
    size_t n = values.size();
    for (size_t i = 0; i < n; ++i) {
        // Each value gives two points at one height, and the next value starts at the same x,
        // which draws the vertical edge. With 1000 records and 4 values, the second spans records
        // 250 to 500, x 306 to 516. No values leave the point list empty.
        double from = c.records * static_cast<double>(i) / static_cast<double>(n);
        double to = c.records * static_cast<double>(i + 1) / static_cast<double>(n);
        double y = y_of(c, static_cast<double>(values[i]));
        out += num(x_of(c, from)) + "," + num(y) + " " + num(x_of(c, to)) + "," + num(y) + " ";
    }
    out += "\"/>\n";
}

} // namespace

std::string simulation_chart(const history_facts &h, const std::vector<simulation_outcome> &runs) {
    chart_scale scale = scale_of(h, runs);
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
           "width=\"" + std::to_string(chart_width) + "\" height=\"" +
           std::to_string(chart_height) + "\" viewBox=\"0 0 " + std::to_string(chart_width) +
           " " + std::to_string(chart_height) +
           "\" font-family=\"monospace\" font-size=\"11\">\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    add_heading(out, h, runs);
    add_axes(out, scale);
    // SVG paints in document order, so the dashed line goes in first and the strategies' curves
    // lie over it. It is taken from the first run alone.
    if (!runs.empty())
        add_series(out, scale, runs[0].in_use_chart,
                   "stroke=\"#757575\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\"", "in use");
    for (const simulation_outcome &o : runs)
        add_series(out, scale, o.mapped_chart,
                   std::string("stroke=\"") + colour_of(o.strategy) + "\" stroke-width=\"1.5\"",
                   o.strategy.name);
    out += "</svg>\n";
    return out;
}

} // namespace map_view::history
