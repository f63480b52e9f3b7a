// read-history: how fast map-view's history reader hands out records. Opens
// each history given, calls next() to the end, and prints the records, the
// wall time from open to the end and the records a second (start-up, reading,
// decompressing and parsing included; nothing done with the records).
//
//     read-history [--frames] [--rounds N] FILE...
//
// Without --frames the reader leaves st= unexpanded, as replay, check and
// list read; with it every record's frames are expanded, as callers and
// timeline read. With --rounds each file is read N times and each round's
// figure printed, then the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "history.h"

namespace {

struct reading {
    uint64_t records = 0;
    uint64_t effects = 0; // summed, so that the records are looked at
    double seconds = 0;
};

bool read_once(const char *path, bool frames, reading *out) {
    auto start = std::chrono::steady_clock::now();
    map_view::history::history_reader reader;
    reader.expand_frames(frames);
    if (!reader.open(path)) {
        fprintf(stderr, "read-history: %s\n", reader.error().c_str());
        return false;
    }
    reading r;
    while (const map_view::history::record *next = reader.next()) {
        ++r.records;
        r.effects += next->effects.size() + next->frames.size();
    }
    if (!reader.error().empty()) {
        fprintf(stderr, "read-history: %s\n", reader.error().c_str());
        return false;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *out = r;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bool frames = false;
    int rounds = 1;
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--frames") == 0) {
            frames = true;
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "usage: read-history [--frames] [--rounds N] FILE...\n");
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty() || rounds < 1) {
        fprintf(stderr, "usage: read-history [--frames] [--rounds N] FILE...\n");
        return 2;
    }
    for (const char *path : files) {
        std::vector<double> rates;
        reading r;
        for (int round = 0; round < rounds; ++round) {
            if (!read_once(path, frames, &r))
                return 1;
            rates.push_back(static_cast<double>(r.records) / r.seconds);
            if (rounds > 1)
                printf("%s: round %d: %llu records in %.3f s, %.2f M records/s\n", path,
                       round + 1, static_cast<unsigned long long>(r.records), r.seconds,
                       rates.back() / 1e6);
        }
        std::sort(rates.begin(), rates.end());
        printf("%s: %llu records (%llu effects and frames), %.2f M records/s%s\n", path,
               static_cast<unsigned long long>(r.records),
               static_cast<unsigned long long>(r.effects), rates[rates.size() / 2] / 1e6,
               rounds > 1 ? " (median)" : "");
    }
    return 0;
}
