#include "symbolise.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "symbolise_llvm.h"

extern char **environ;

namespace map_view {

namespace {

// What the file on disk says about where its code goes: the ELF address of
// file offset 0 (the module's base at run time) and the end of its loaded
// segments, and its build id.
struct elf_file {
    std::string problem; // empty when the file could be read
    uint64_t link_base = 0;
    uint64_t end = 0;
    std::string build_id = "-";
};

bool read_at(int fd, uint64_t offset, void *to, size_t length) {
    ssize_t n = pread(fd, to, length, static_cast<off_t>(offset));
    return n == static_cast<ssize_t>(length);
}

std::string hex_digits(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string note_build_id(int fd, const Elf64_Phdr &notes) {
    uint64_t alignment = notes.p_align == 8 ? 8 : 4;
    auto align = [alignment](uint64_t v) { return (v + alignment - 1) & ~(alignment - 1); };
    uint64_t position = notes.p_offset, end = notes.p_offset + notes.p_filesz;
    while (end > position && end - position >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr note;
        if (!read_at(fd, position, &note, sizeof note))
            break;
        uint64_t name_at = position + sizeof note;
        uint64_t descriptor_at = name_at + align(note.n_namesz);
        uint64_t next = descriptor_at + align(note.n_descsz);
        if (next > end || note.n_descsz > 1024)
            break;
        char name[4];
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            read_at(fd, name_at, name, 4) && memcmp(name, "GNU", 4) == 0) {
            std::vector<unsigned char> id(note.n_descsz);
            if (!id.empty() && read_at(fd, descriptor_at, id.data(), id.size()))
                return hex_digits(id.data(), id.size());
        }
        position = next;
    }
    return "-";
}

elf_file read_elf_file(const std::string &path) {
    elf_file out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.problem = std::string("cannot open it: ") + strerror(errno);
        return out;
    }
    Elf64_Ehdr header;
    if (!read_at(fd, 0, &header, sizeof header) ||
        memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr)) {
        out.problem = "not a 64-bit ELF file";
        close(fd);
        return out;
    }
    bool loaded = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!read_at(fd, header.e_phoff + uint64_t{i} * sizeof ph, &ph, sizeof ph))
            break;
        if (ph.p_type == PT_LOAD) {
            if (!loaded)
                out.link_base = ph.p_vaddr - ph.p_offset;
            out.end = std::max(out.end, ph.p_vaddr + ph.p_memsz);
            loaded = true;
        } else if (ph.p_type == PT_NOTE && out.build_id == "-") {
            out.build_id = note_build_id(fd, ph);
        }
    }
    close(fd);
    if (!loaded)
        out.problem = "it has no loaded segments";
    return out;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// How a frame's problem starts when its file was rebuilt since the history.
const std::string changed_build_id = "its build id is ";

// Where each module's code lies at run time, and how to ask about it.
struct module_range {
    uint64_t start = 0, end = 0;
    elf_file file;
    bool queryable = false; // its file can be handed to the symboliser
};

std::vector<module_range> module_ranges(const std::vector<history::module> &modules) {
    std::vector<uint64_t> bases;
    for (const history::module &m : modules)
        bases.push_back(m.base);
    std::sort(bases.begin(), bases.end());
    std::vector<module_range> ranges;
    for (const history::module &m : modules) {
        module_range r;
        r.start = m.base;
        auto next = std::upper_bound(bases.begin(), bases.end(), m.base);
        r.end = next == bases.end() ? std::numeric_limits<uint64_t>::max() : *next;
        r.file = read_elf_file(m.path);
        if (r.file.problem.empty() && m.build_id != "-" && r.file.build_id != m.build_id)
            r.file.problem = changed_build_id + r.file.build_id + ", not " + m.build_id;
        if (r.file.problem.empty()) {
            r.end = std::min(r.end, m.base + (r.file.end - r.file.link_base));
            // The symboliser reads a path in quotes up to the next quote.
            if (m.path.find_first_of("\"\n") == std::string::npos)
                r.queryable = true;
            else
                r.file.problem = "its path cannot be passed to llvm-symbolizer";
        }
        ranges.push_back(std::move(r));
    }
    return ranges;
}

int find_module(const std::vector<module_range> &ranges, uint64_t address) {
    for (size_t i = ranges.size(); i-- > 0;)
        if (address >= ranges[i].start && address < ranges[i].end)
            return static_cast<int>(i);
    return -1;
}

// The child's ends of its two pipes and its process, once started.
struct child {
    pid_t pid = 0;
    int to = -1, from = -1; // its standard input's writing end, its output's reading end
};

// Starts `argv` with pipes on its standard input and output and its errors
// to /dev/null. False when it could not be started: *spawn_error says why
// when the spawn itself failed, *problem in words.
bool start_child(const std::vector<std::string> &argv, child *c, std::string *problem,
                 int *spawn_error) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        *problem = strerror(errno);
        return false;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        *problem = strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int spawned = posix_spawnp(&c->pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
        *spawn_error = spawned;
        *problem = strerror(spawned);
        close(to_child[1]);
        close(from_child[0]);
        return false;
    }
    c->to = to_child[1];
    c->from = from_child[0];
    return true;
}

// Writes `input` to the child while reading what it writes into *output,
// until it closes its output; closes both pipes.
void exchange(child *c, const std::string &input, std::string *output) {
    // A symboliser that dies early must not take this process with it.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    fcntl(c->to, F_SETFL, O_NONBLOCK);
    int writing = input.empty() ? -1 : c->to;
    if (writing < 0)
        close(c->to);
    size_t written = 0;
    char buffer[1 << 16];
    for (;;) {
        pollfd fds[2] = {{c->from, POLLIN, 0}, {writing, POLLOUT, 0}};
        if (poll(fds, writing >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (writing >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(writing, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(writing);
                writing = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = read(c->from, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output->append(buffer, static_cast<size_t>(n));
        }
    }
    if (writing >= 0)
        close(writing);
    close(c->from);
    sigaction(SIGPIPE, &previous, nullptr);
}

// Waits for the child; false, with *problem saying how, unless it exited 0.
bool exited_well(const child &c, std::string *problem) {
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *problem = WIFEXITED(status) ? "it exited with status " +
                                           std::to_string(WEXITSTATUS(status))
                                     : "it was killed by signal " +
                                           std::to_string(WTERMSIG(status));
        return false;
    }
    return true;
}

// Runs `argv` with `input` on its standard input and returns what it wrote
// on its standard output, reading while writing so that neither side waits
// on a full pipe. False when it could not be started (*spawn_error says why)
// or did not exit 0; *problem says which, in words.
bool converse(const std::vector<std::string> &argv, const std::string &input,
              std::string *output, std::string *problem, int *spawn_error) {
    *spawn_error = 0;
    child c;
    if (!start_child(argv, &c, problem, spawn_error))
        return false;
    exchange(&c, input, output);
    return exited_well(c, problem);
}

// The llvm-symbolizer program the options or MAP_VIEW_SYMBOLIZER name, or
// empty: LLVM's symboliser in this process.
std::string chosen_symbolizer(const symbolise_options &options) {
    if (!options.symbolizer.empty())
        return options.symbolizer;
    if (const char *chosen = getenv("MAP_VIEW_SYMBOLIZER"); chosen && *chosen)
        return chosen;
    return "";
}

uint64_t parse_hex_text(const nlohmann::json &value) {
    if (!value.is_string())
        return 0;
    const std::string &text = value.get_ref<const std::string &>();
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 16);
}

std::string string_field(const nlohmann::json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

unsigned number_field(const nlohmann::json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0;
}

// One line of llvm-symbolizer's JSON output: the frames of one address.
std::vector<symbol_frame> frames_of_answer(const std::string &line) {
    std::vector<symbol_frame> out;
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_object())
        return out;
    auto symbols = answer.find("Symbol");
    if (symbols == answer.end() || !symbols->is_array())
        return out;
    for (const nlohmann::json &symbol : *symbols) {
        if (!symbol.is_object())
            continue;
        symbol_frame f;
        f.function = string_field(symbol, "FunctionName");
        f.file = string_field(symbol, "FileName");
        f.line = number_field(symbol, "Line");
        f.column = number_field(symbol, "Column");
        f.start = parse_hex_text(symbol.value("StartAddress", nlohmann::json()));
        out.push_back(std::move(f));
    }
    return out;
}

// Fills in the locations from the frames the symboliser gave for an
// address. `return_address` is the queried address plus one, as an address
// of the file.
void take_frames(const std::vector<symbol_frame> &frames, uint64_t return_address,
                 frame_name *name) {
    for (const symbol_frame &f : frames) {
        source_location location;
        location.function = f.function;
        location.file = f.file;
        location.line = f.line;
        location.column = f.column;
        // From the symbol table alone, the file is the one a file symbol
        // names, with no line: no source location.
        if (location.line == 0)
            location.file.clear();
        if (location.function.empty() && location.file.empty())
            continue;
        if (f.start != 0 && f.start < return_address) {
            name->has_function_offset = true;
            name->function_offset = return_address - f.start;
        }
        name->locations.push_back(std::move(location));
    }
}

} // namespace

std::string frame_name::text(size_t location) const {
    if (module < 0)
        return hex(address);
    if (location < locations.size()) {
        const source_location &l = locations[location];
        std::string where = l.file + ":" + std::to_string(l.line);
        if (!l.file.empty())
            return l.function.empty() ? where : l.function + " at " + where;
        if (has_function_offset && location + 1 == locations.size())
            return l.function + "+" + hex(function_offset) + " in " + base_name(module_path);
        return l.function + " in " + base_name(module_path);
    }
    return base_name(module_path) + "+" + hex(offset);
}

bool is_runtime_module(const std::string &path) {
    static const char *const prefixes[] = {
        "libc.so",      "libc-",      "libstdc++.so", "libgcc_s.so", "ld-linux",
        "ld64.so",      "libpthread", "libdl.so",     "libc++.so",   "libc++abi.so",
        "liballocator.so",
    };
    std::string name = base_name(path);
    for (const char *prefix : prefixes)
        if (name.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

bool is_system_header(const std::string &file) {
    static const char *const prefixes[] = {"/usr/include/", "/usr/lib/gcc/", "/usr/lib/llvm-"};
    for (const char *prefix : prefixes)
        if (file.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

namespace {

// Runs the llvm-symbolizer `program` on the queries: the frames of each
// query it answered, in order. *problem says why when it could not be run.
std::vector<std::vector<symbol_frame>> ask_program(const std::string &program,
                                                   const std::vector<symbol_query> &queries,
                                                   std::string *problem) {
    std::vector<std::vector<symbol_frame>> answers;
    if (program == "none") {
        *problem = "MAP_VIEW_SYMBOLIZER is none";
        return answers;
    }
    std::string input, output;
    for (const symbol_query &q : queries)
        input += "\"" + *q.path + "\" " + hex(q.address) + "\n";
    int spawn_error;
    if (!converse({program, "--output-style=JSON", "--inlines", "--demangle"}, input, &output,
                  problem, &spawn_error))
        *problem = program + ": " + *problem;
    size_t start = 0;
    while (answers.size() < queries.size() && start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            break;
        answers.push_back(frames_of_answer(output.substr(start, end - start)));
        start = end + 1;
    }
    return answers;
}

} // namespace

std::vector<frame_name> symbolise(const std::vector<uint64_t> &addresses,
                                  const std::vector<history::module> &modules,
                                  std::string *warning, const symbolise_options &options) {
    std::vector<module_range> ranges = module_ranges(modules);
    std::vector<frame_name> names(addresses.size());
    std::vector<symbol_query> queries;
    std::vector<size_t> queried; // index into names, per query
    for (size_t i = 0; i < addresses.size(); ++i) {
        frame_name &name = names[i];
        name.address = addresses[i];
        name.module = find_module(ranges, addresses[i]);
        if (name.module < 0)
            continue;
        const module_range &range = ranges[static_cast<size_t>(name.module)];
        const history::module &m = modules[static_cast<size_t>(name.module)];
        name.module_path = m.path;
        name.offset = addresses[i] - m.base;
        name.problem = range.file.problem;
        if (!range.queryable || name.offset == 0)
            continue;
        // The call is the instruction before the return address.
        queries.push_back({&m.path, range.file.link_base + name.offset - 1});
        queried.push_back(i);
    }
    if (queried.empty())
        return names;

    std::string problem;
    std::string program = chosen_symbolizer(options);
    std::vector<std::vector<symbol_frame>> answers =
        program.empty() ? symbolise_here(queries) : ask_program(program, queries, &problem);
    for (size_t q = 0; q < answers.size(); ++q) {
        frame_name &name = names[queried[q]];
        const module_range &range = ranges[static_cast<size_t>(name.module)];
        take_frames(answers[q], range.file.link_base + name.offset, &name);
    }
    if (warning && answers.size() < queried.size())
        *warning = "cannot symbolise " + std::to_string(queried.size() - answers.size()) +
                   " of " + std::to_string(queried.size()) + " addresses: " +
                   (problem.empty() ? "the symboliser gave fewer answers" : problem);
    return names;
}

void warn_of_changed_files(const std::vector<frame_name> &names) {
    std::vector<std::string> told;
    for (const frame_name &name : names) {
        if (name.problem.rfind(changed_build_id, 0) != 0 ||
            std::find(told.begin(), told.end(), name.module_path) != told.end())
            continue;
        told.push_back(name.module_path);
        std::cerr << "map-view: warning: " << name.module_path
                  << " is not the file the history ran (" << name.problem
                  << "): its frames are named by offset\n";
    }
}

} // namespace map_view
