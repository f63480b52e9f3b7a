// map-view simulate HISTORY [--strategy S,...] [--json] [--svg FILE]
// [--history OUT]: the history's requests served again under each strategy,
// each on a thread of its own reading the history itself, after a replay of
// the history, which must hold before any simulation is believed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "follow_list.h"
#include "history.h"
#include "progress.h"
#include "replay.h"
#include "run_choice.h"
#include "run_folder.h"
#include "simulate.h"
#include "simulate_report.h"
#include "simulate_writer.h"

namespace map_view {

namespace {

using namespace history;

struct simulate_options {
    std::string path;
    std::vector<simulated_strategy> strategies;
    bool json = false;
    std::string svg, history_out;
};

// An option's value: the next argument, or what follows "=".
bool option_value(int argc, char **argv, int *i, const std::string &name, std::string *value,
                  bool *matched) {
    std::string arg = argv[*i];
    *matched = false;
    if (arg == name) {
        *matched = true;
        if (*i + 1 == argc)
            return false;
        *value = argv[++*i];
        return true;
    }
    if (arg.compare(0, name.size() + 1, name + "=") == 0) {
        *matched = true;
        *value = arg.substr(name.size() + 1);
        return true;
    }
    return true;
}

// Returns -1 when the command goes on, else its status.
int read_options(int argc, char **argv, simulate_options *o) {
    std::string strategies = "first_fit,best_fit,worst_fit,none";
    std::vector<std::string> named;
    uint64_t pid = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return print_help("simulate");
        }
        if (arg == "--json") {
            o->json = true;
            continue;
        }
        bool matched = false;
        std::string *targets[] = {&strategies, &o->svg, &o->history_out};
        const char *names[] = {"--strategy", "--svg", "--history"};
        for (int k = 0; k < 3 && !matched; ++k) {
            if (!option_value(argc, argv, &i, names[k], targets[k], &matched))
                return usage_error("simulate", std::string(names[k]) + " needs a value");
            if (matched && targets[k]->empty())
                return usage_error("simulate", std::string(names[k]) + " needs a value");
        }
        if (matched)
            continue;
        if (int status = pid_option("simulate", argc, argv, &i, &pid)) {
            if (status == 2)
                return 2;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error("simulate", "unexpected argument '" + arg + "'");
        named.push_back(arg);
    }
    if (named.empty())
        return usage_error("simulate", "no history given");
    if (int status = main_history("simulate", named, pid, &o->path); status >= 0)
        return status;
    size_t from = 0;
    while (from <= strategies.size()) {
        size_t comma = strategies.find(',', from);
        std::string name = strategies.substr(from, comma == std::string::npos
                                                       ? std::string::npos
                                                       : comma - from);
        simulated_strategy s;
        if (!strategy_named(name, &s))
            return usage_error("simulate", "unknown strategy '" + name +
                               "' (first_fit, best_fit, worst_fit, none, recorded)");
        for (const simulated_strategy &other : o->strategies)
            if (other.name == name)
                return usage_error("simulate", "strategy '" + name + "' given twice");
        o->strategies.push_back(s);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return -1;
}

// OUT for one strategy, OUT.<strategy> for each of several.
std::string history_path(const simulate_options &o, const simulated_strategy &s) {
    return o.strategies.size() == 1 ? o.history_out : o.history_out + "." + s.name;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        std::cerr << "map-view: cannot write " << path << ": " << strerror(errno) << "\n";
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    if (!ok)
        std::cerr << "map-view: cannot write " << path << ": " << strerror(errno) << "\n";
    return ok;
}

struct strategy_run {
    simulation_outcome outcome;
    bool ok = true;
    std::string error;
    FILE *file = nullptr;
    std::unique_ptr<history_writer> writer;
};

// Opens --history's file for each strategy; the status to end with when one
// cannot be written, else -1.
int open_histories(const simulate_options &o, std::vector<strategy_run> *runs) {
    if (o.history_out.empty())
        return -1;
    for (size_t i = 0; i < runs->size(); ++i) {
        std::string path = history_path(o, o.strategies[i]);
        strategy_run &r = (*runs)[i];
        r.file = fopen(path.c_str(), "w");
        if (!r.file) {
            std::cerr << "map-view: cannot write " << path << ": " << strerror(errno) << "\n";
            return 2;
        }
        r.writer = std::make_unique<history_writer>(r.file);
    }
    return -1;
}

// The first pass replays the history, which must hold before any
// simulation is believed, and learns what the simulations share. Its
// status: 0 when it held.
int learn_facts(const std::string &path, history_input *input, history_facts *facts,
                snapshot *start) {
    history_reader reader;
    reader.expand_frames(false);
    replay_state state;
    if (int status = open_following(path, &reader, &state, input))
        return status;
    facts->name = reader.name();
    facts->head = reader.head();
    *start = reader.start();
    progress shown("simulate " + reader.name());
    while (const record *r = reader.next()) {
        facts->add(*r);
        shown.step(reader);
    }
    shown.done();
    return finish_reading(reader);
}

// Each strategy on a thread of its own, with a reader of its own. Input
// that cannot be read twice was kept by the first pass for every reader.
void simulate_each(const simulate_options &o, const history_input &input,
                   const simulation_setting &setting, std::vector<strategy_run> *runs) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs->size(); ++i)
        threads.emplace_back([&, i] {
            strategy_run &r = (*runs)[i];
            history_reader reader;
            bool opened = input.once ? reader.open_text(input.kept, input.name())
                                     : reader.open(o.path);
            if (!opened) {
                r.ok = false;
                r.error = reader.error();
                return;
            }
            r.ok = simulate(reader, o.strategies[i], setting, r.writer.get(), &r.outcome,
                            &r.error);
        });
    for (std::thread &t : threads)
        t.join();
}

// Closes the simulated histories; false when one could not be written, its
// line written.
bool close_histories(const simulate_options &o, std::vector<strategy_run> *runs) {
    bool written = true;
    for (size_t i = 0; i < runs->size(); ++i) {
        strategy_run &r = (*runs)[i];
        if (!r.writer)
            continue;
        bool ok = r.writer->finish();
        ok = fclose(r.file) == 0 && ok;
        if (!ok) {
            std::cerr << "map-view: cannot write " << history_path(o, o.strategies[i]) << ": "
                      << strerror(errno) << "\n";
            written = false;
        }
    }
    return written;
}

// The chart and the table or JSON of the outcomes; the command's status.
int write_reports(const simulate_options &o, const history_facts &facts,
                  const std::vector<simulation_outcome> &outcomes) {
    if (!o.svg.empty() && !write_file(o.svg, simulation_chart(facts, outcomes)))
        return 2;
    std::string report = o.json ? simulation_json(facts, outcomes) : simulation_table(facts, outcomes);
    if (fwrite(report.data(), 1, report.size(), stdout) != report.size() || fflush(stdout) != 0) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return 0;
}

} // namespace

int run_simulate(int argc, char **argv) {
    simulate_options o;
    if (int status = read_options(argc, argv, &o); status >= 0)
        return status;
    history_input input(o.path);
    std::vector<strategy_run> runs(o.strategies.size());
    if (int status = open_histories(o, &runs); status >= 0)
        return status;
    history_facts facts;
    snapshot start;
    if (int status = learn_facts(o.path, &input, &facts, &start))
        return status;
    simulate_each(o, input, setting_for(facts, start, 1200), &runs);
    bool written = close_histories(o, &runs);
    // A history whose requests cannot be matched is reported by the first
    // strategy that found so.
    std::vector<simulation_outcome> outcomes;
    for (const strategy_run &r : runs) {
        if (!r.ok) {
            std::cerr << "map-view: " << r.error << "\n";
            return 1;
        }
        outcomes.push_back(r.outcome);
    }
    if (!written)
        return 2;
    return write_reports(o, facts, outcomes);
}

} // namespace map_view
