#include "recording/modules.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "report/line_format.h"

// Everything here is static rather than on the stack: a call can come from
// deep inside a thread with a small stack, and calls never overlap.
namespace {

// Modules reported since the last forget_modules(), by where they are and
// which file they are. A module the table has no room for is reported again
// by every call: a repeated line is harmless, a missing one is not.
struct reported_module {
    uintptr_t base;
    unsigned long device;
    unsigned long inode;
    bool seen; // present in the mappings read by the current call
};

constexpr size_t reported_capacity = 1024;
reported_module g_reported[reported_capacity];
size_t g_reported_count;

// One line of /proc/self/maps; `path` points into the read buffer.
struct mapping {
    uintptr_t start, end;
    bool readable, executable;
    uint64_t offset;
    unsigned long device, inode;
    const char *path;
    size_t path_length;
};

// The readable mappings of one file, which the ELF headers and notes are
// read through: a file offset is only read where some mapping covers it.
struct segment {
    uintptr_t start, end;
    uint64_t offset;
};

constexpr int segment_capacity = 16;
// A path as long as the kernel's, and the " (deleted)" it may append.
constexpr size_t path_capacity = 4096 + 16;

// The module whose mappings are being read: from its mapping at file offset
// 0 up to the next mapping at offset 0.
struct module_candidate {
    bool open;
    bool executable;
    uintptr_t base;
    unsigned long device, inode;
    segment segments[segment_capacity];
    int segment_count;
    char path[path_capacity];
    size_t path_length;
};

module_candidate g_candidate;

// Whole lines of /proc/self/maps; a line longer than this is skipped.
char g_maps[8192];

// "module base=0x... build-id=<40 or so digits> path=" and the path with
// every byte escaped as \xNN at worst.
char g_line[128 + 2 * 64 + 4 * path_capacity];

// process_vm_readv turns an address that a concurrent dlclose just unmapped
// into an error instead of a fault. Where the system refuses it, the mapped
// ranges read from /proc/self/maps are trusted instead.
bool g_direct_reads;

bool copy_from_memory(void *to, uintptr_t from, size_t length) {
    if (!g_direct_reads) {
        iovec local = {to, length};
        iovec remote = {reinterpret_cast<void *>(from), length};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n == static_cast<ssize_t>(length))
            return true;
        if (n >= 0 || (errno != ENOSYS && errno != EPERM))
            return false;
        g_direct_reads = true;
    }
    memcpy(to, reinterpret_cast<const void *>(from), length);
    return true;
}

// Reads `length` bytes of the module's file at `offset`, from a readable
// mapping that covers all of them.
bool read_image(const module_candidate &m, uint64_t offset, void *to, size_t length) {
    for (int i = 0; i < m.segment_count; ++i) {
        const segment &s = m.segments[i];
        uint64_t mapped = s.end - s.start;
        if (offset >= s.offset && offset - s.offset <= mapped &&
            length <= mapped - (offset - s.offset))
            return copy_from_memory(to, s.start + (offset - s.offset), length);
    }
    return false;
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

constexpr size_t build_id_capacity = 64;

// The GNU build id among the notes of one PT_NOTE segment; its length, or 0.
size_t find_build_id_note(const module_candidate &m, const ElfW(Phdr) &notes,
                          unsigned char *id) {
    uint64_t alignment = notes.p_align == 8 ? 8 : 4;
    uint64_t position = notes.p_offset;
    if (notes.p_filesz > UINT64_MAX - position)
        return 0;
    uint64_t end = position + notes.p_filesz;
    while (end - position >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        if (!read_image(m, position, &note, sizeof note))
            return 0;
        uint64_t name_at = position + sizeof note;
        uint64_t descriptor_at = name_at + align_up(note.n_namesz, alignment);
        uint64_t next = descriptor_at + align_up(note.n_descsz, alignment);
        if (descriptor_at > end || next > end || next < descriptor_at)
            return 0;
        char name[4];
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == sizeof name &&
            note.n_descsz > 0 && note.n_descsz <= build_id_capacity &&
            read_image(m, name_at, name, sizeof name) && memcmp(name, "GNU", 4) == 0 &&
            read_image(m, descriptor_at, id, note.n_descsz))
            return note.n_descsz;
        position = next;
    }
    return 0;
}

// The module's GNU build id, from the ELF image mapped in memory; its length,
// or 0 when it has none or the image is not one this process could have
// loaded.
size_t find_build_id(const module_candidate &m, unsigned char *id) {
    ElfW(Ehdr) header;
    if (!read_image(m, 0, &header, sizeof header) ||
        memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ElfW(Phdr)))
        return 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) program_header;
        uint64_t at = header.e_phoff + static_cast<uint64_t>(i) * sizeof program_header;
        if (at < header.e_phoff || !read_image(m, at, &program_header, sizeof program_header))
            return 0;
        if (program_header.p_type != PT_NOTE)
            continue;
        size_t length = find_build_id_note(m, program_header, id);
        if (length)
            return length;
    }
    return 0;
}

reported_module *find_reported(uintptr_t base, unsigned long device, unsigned long inode) {
    for (size_t i = 0; i < g_reported_count; ++i) {
        reported_module &r = g_reported[i];
        if (r.base == base && r.device == device && r.inode == inode)
            return &r;
    }
    return nullptr;
}

void emit_module(const module_candidate &m,
                 void (*emit)(void *sink, const char *line, size_t length), void *sink) {
    static const char hex[] = "0123456789abcdef";
    unsigned char id[build_id_capacity];
    size_t id_length = find_build_id(m, id);
    line_builder line = make_line(g_line, sizeof g_line);
    put_text(&line, "module base=");
    put_hex(&line, m.base);
    put_text(&line, " build-id=");
    if (id_length == 0)
        put_char(&line, '-');
    for (size_t i = 0; i < id_length; ++i) {
        put_char(&line, hex[id[i] >> 4]);
        put_char(&line, hex[id[i] & 15]);
    }
    put_text(&line, " path=");
    put_quoted(&line, m.path, m.path_length);
    put_char(&line, '\n');
    if (!line.overflowed)
        emit(sink, g_line, line.length);
}

// Reports the candidate, when it is an executable module not reported yet.
void finish_candidate(void (*emit)(void *sink, const char *line, size_t length),
                      void *sink) {
    module_candidate &m = g_candidate;
    if (!m.open || !m.executable)
        return;
    m.open = false;
    reported_module *known = find_reported(m.base, m.device, m.inode);
    if (known) {
        known->seen = true;
        return;
    }
    if (g_reported_count < reported_capacity)
        g_reported[g_reported_count++] = {m.base, m.device, m.inode, true};
    emit_module(m, emit, sink);
}

void add_segment(module_candidate &m, const mapping &map) {
    if (map.executable)
        m.executable = true;
    if (map.readable && m.segment_count < segment_capacity)
        m.segments[m.segment_count++] = {map.start, map.end, map.offset};
}

// Reads hexadecimal digits up to `stop`; false when there are none or the
// field ends otherwise.
bool parse_hex(const char *&c, const char *end, char stop, uint64_t *value) {
    uint64_t result = 0;
    const char *first = c;
    for (; c < end && *c != stop; ++c) {
        unsigned digit;
        if (*c >= '0' && *c <= '9')
            digit = static_cast<unsigned>(*c - '0');
        else if (*c >= 'a' && *c <= 'f')
            digit = static_cast<unsigned>(*c - 'a' + 10);
        else
            return false;
        result = result << 4 | digit;
    }
    if (c == first || c == end)
        return false;
    ++c;
    *value = result;
    return true;
}

bool parse_decimal(const char *&c, const char *end, uint64_t *value) {
    uint64_t result = 0;
    const char *first = c;
    for (; c < end && *c >= '0' && *c <= '9'; ++c)
        result = result * 10 + static_cast<uint64_t>(*c - '0');
    *value = result;
    return c != first;
}

// "start-end perms offset major:minor inode [path]"
bool parse_mapping(const char *c, const char *end, mapping *out) {
    uint64_t start, stop, offset, major, minor, inode;
    if (!parse_hex(c, end, '-', &start) || !parse_hex(c, end, ' ', &stop) ||
        end - c < 5)
        return false;
    out->readable = c[0] == 'r';
    out->executable = c[2] == 'x';
    c += 4;
    if (*c++ != ' ' || !parse_hex(c, end, ' ', &offset) || !parse_hex(c, end, ':', &major) ||
        !parse_hex(c, end, ' ', &minor) || !parse_decimal(c, end, &inode))
        return false;
    while (c < end && *c == ' ')
        ++c;
    out->start = start;
    out->end = stop;
    out->offset = offset;
    out->device = static_cast<unsigned long>(major << 32 | minor);
    out->inode = static_cast<unsigned long>(inode);
    out->path = c;
    out->path_length = static_cast<size_t>(end - c);
    return true;
}

void take_line(const char *line, const char *end,
               void (*emit)(void *sink, const char *line, size_t length), void *sink) {
    mapping map;
    // Anonymous memory and the kernel's [heap], [stack], [vdso]... name no file.
    if (!parse_mapping(line, end, &map) || map.path_length == 0 || map.path[0] != '/')
        return;
    module_candidate &m = g_candidate;
    if (map.offset == 0) {
        finish_candidate(emit, sink);
        if (map.path_length > path_capacity) {
            m.open = false;
            return;
        }
        m.open = true;
        m.executable = false;
        m.base = map.start;
        m.device = map.device;
        m.inode = map.inode;
        m.segment_count = 0;
        memcpy(m.path, map.path, map.path_length);
        m.path_length = map.path_length;
        add_segment(m, map);
    } else if (m.open && map.device == m.device && map.inode == m.inode) {
        add_segment(m, map);
    }
}

// Drops the modules that are no longer mapped, so that the table holds only
// what is there and a library loaded again at the same place is reported.
void forget_unseen() {
    size_t kept = 0;
    for (size_t i = 0; i < g_reported_count; ++i)
        if (g_reported[i].seen)
            g_reported[kept++] = g_reported[i];
    g_reported_count = kept;
}

} // namespace

void report_new_modules(void (*emit)(void *sink, const char *line, size_t length),
                        void *sink) {
    int saved_errno = errno;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved_errno;
        return;
    }
    for (size_t i = 0; i < g_reported_count; ++i)
        g_reported[i].seen = false;
    g_candidate.open = false;
    size_t kept = 0;
    bool skipping = false; // inside a line longer than the buffer
    bool complete = false;
    for (;;) {
        ssize_t n = read(fd, g_maps + kept, sizeof g_maps - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        size_t filled = kept + static_cast<size_t>(n);
        size_t line_start = 0;
        for (size_t i = kept; i < filled; ++i) {
            if (g_maps[i] != '\n')
                continue;
            if (!skipping)
                take_line(g_maps + line_start, g_maps + i, emit, sink);
            skipping = false;
            line_start = i + 1;
        }
        kept = filled - line_start;
        memmove(g_maps, g_maps + line_start, kept);
        if (kept == sizeof g_maps) {
            skipping = true;
            kept = 0;
        }
    }
    close(fd);
    if (complete && kept > 0 && !skipping)
        take_line(g_maps, g_maps + kept, emit, sink);
    finish_candidate(emit, sink);
    if (complete)
        forget_unseen();
    errno = saved_errno;
}

void forget_modules() { g_reported_count = 0; }
