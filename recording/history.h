// The recorder behind ALLOCATOR_HISTORY: every public operation as one line
// of a per-process history file, in the order the list changed (the format
// is described in docs/history-format.md).
//
// An entry point fills in a history_op on its stack: the call and its
// arguments first, outside the lock, then what it did to the list as it does
// it, and commits the record with the lock held, in the same section as the
// change, so that records are in the list's order. Nothing here allocates:
// records collect in a fixed buffer that goes out with write(2).
#ifndef ALLOCATOR_HISTORY_H
#define ALLOCATOR_HISTORY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "heap.h"
#include "lock/lock.h"
#include "recording/history_record.h"
#include "recording/unwind.h"

// The most frames ALLOCATOR_HISTORY_FRAMES may ask for, and the default.
constexpr int history_max_frames = 256;
constexpr int history_default_frames = 128;

// The most arguments and effects a record holds: reallocarray's five
// arguments, and a moving realloc's eight effects (move, real, searched,
// map, lead, name, id, usage), with room to spare.
constexpr int history_argument_capacity = 6;
constexpr int history_effect_capacity = 12;
// Quoted values' bytes, copied as they are given: a label, the strategy
// asked for (64 bytes at most), a block's name (31) and a misuse's reason.
constexpr size_t history_quoted_capacity = 256;

struct history_op {
    bool on; // recording when the operation began
    const char *call;
    history_field arguments[history_argument_capacity];
    int argument_count;
    history_field effects[history_effect_capacity];
    int effect_count;
    char quoted[history_quoted_capacity];
    size_t quoted_length;
    uintptr_t *frames; // innermost first, in the public function's frame
    int frame_count;
};

// Whether records are being written; read without the lock.
ALLOCATOR_INTERNAL bool history_recording();

// Reads ALLOCATOR_HISTORY and ALLOCATOR_HISTORY_FRAMES, once per process
// image, before the program can change its environment.
ALLOCATOR_INTERNAL void history_read_setting();

// At the process's first allocation: opens the history, if one is asked
// for, and writes its header.
ALLOCATOR_INTERNAL void history_start();

ALLOCATOR_INTERNAL void history_begin_fields(history_op *op, const char *call);
// The frames a record carries at most.
ALLOCATOR_INTERNAL int history_frame_limit();

// Starts the record of `call`, with the caller frames from `return_address`
// (the public function's own return address) outward, or none for a null
// one. Outside the lock: the unwinder takes the dynamic loader's lock, which
// a thread inside dlopen holds while it allocates. Always inlined: the
// frames' storage is allocated on the public function's stack and lives
// until it returns, sized to the limit rather than to the largest one.
__attribute__((always_inline)) inline void history_begin(history_op *op, const char *call,
                                                         void *return_address) {
    op->on = history_recording();
    if (!op->on)
        return;
    history_begin_fields(op, call);
    if (!return_address)
        return;
    int limit = history_frame_limit();
    op->frames = static_cast<uintptr_t *>(
        __builtin_alloca(sizeof(uintptr_t) * static_cast<size_t>(limit + unwind_skipped_frames)));
    uintptr_t first = reinterpret_cast<uintptr_t>(return_address);
    if (limit == 1) {
        op->frames[0] = first;
        op->frame_count = 1;
        return;
    }
    op->frame_count = unwind_callers(first, op->frames, limit);
}

// The same operation's frames for a second record it makes.
ALLOCATOR_INTERNAL void history_begin_like(history_op *op, const char *call,
                                           const history_op *model);

// A field of the record: a value's key is a literal (" size="), its length
// worked out as the call is compiled. A field past the capacity is dropped.
inline history_field *history_add_field(history_field *fields, int *count, int capacity,
                                        const char *key, history_value_kind kind) {
    if (*count == capacity)
        return nullptr;
    history_field *field = &fields[(*count)++];
    field->key = key;
    field->key_length = static_cast<uint8_t>(__builtin_strlen(key));
    field->kind = kind;
    return field;
}

inline history_field *history_add_argument(history_op *op, const char *key,
                                           history_value_kind kind) {
    return op->on ? history_add_field(op->arguments, &op->argument_count,
                                      history_argument_capacity, key, kind)
                  : nullptr;
}

inline history_field *history_add_effect(history_op *op, const char *key,
                                         history_value_kind kind) {
    return op->on ? history_add_field(op->effects, &op->effect_count, history_effect_capacity,
                                      key, kind)
                  : nullptr;
}

inline void history_arg(history_op *op, const char *key, uint64_t value) {
    if (history_field *field = history_add_argument(op, key, history_decimal))
        field->value = value;
}

inline void history_arg_pointer(history_op *op, const char *key, const void *value) {
    if (history_field *field = history_add_argument(op, key, history_address))
        field->value = reinterpret_cast<uintptr_t>(value);
}

// `text`, a literal, as it stands: " how=first_fit".
inline void history_arg_word(history_op *op, const char *text) {
    history_add_argument(op, text, history_word);
}

// A quoted value's bytes, kept in the record: what they were read from may
// be gone by the commit (an entry point's inlined step keeps the strategy
// asked for). Cut when the room is full.
inline void history_keep_quoted(history_op *op, history_field *field, const char *bytes,
                                size_t length) {
    size_t room = history_quoted_capacity - op->quoted_length;
    if (length > room)
        length = room;
    field->text = op->quoted + op->quoted_length;
    field->length = length;
    memcpy(op->quoted + op->quoted_length, bytes, length);
    op->quoted_length += length;
}

inline void history_arg_quoted(history_op *op, const char *key, const char *bytes,
                               size_t length) {
    if (history_field *field = history_add_argument(op, key, history_quoted))
        history_keep_quoted(op, field, bytes, length);
}

inline void history_effect(history_op *op, const char *key, const void *block) {
    if (history_field *field = history_add_effect(op, key, history_address))
        field->value = reinterpret_cast<uintptr_t>(block);
}

inline void history_effect_value(history_op *op, const char *key, uint64_t value) {
    if (history_field *field = history_add_effect(op, key, history_decimal))
        field->value = value;
}

inline void history_effect_region(history_op *op, const char *key, const void *base,
                                  size_t length) {
    if (history_field *field = history_add_effect(op, key, history_region)) {
        field->value = reinterpret_cast<uintptr_t>(base);
        field->length = length;
    }
}

inline void history_effect_word(history_op *op, const char *text) {
    history_add_effect(op, text, history_word);
}

inline void history_effect_quoted(history_op *op, const char *key, const char *bytes,
                                  size_t length) {
    if (history_field *field = history_add_effect(op, key, history_quoted))
        history_keep_quoted(op, field, bytes, length);
}

// How many records have been written, with the lock held.
ALLOCATOR_INTERNAL unsigned long history_sequence();

// Writes the record, with the lock held. `result` is the text after "-> ":
// a pointer, "null", "ok", a number or "abort"; the history_commit_* forms
// write it.
ALLOCATOR_INTERNAL void history_commit(history_op *op, const char *result);
ALLOCATOR_INTERNAL void history_commit_pointer(history_op *op, const void *result);
ALLOCATOR_INTERNAL void history_commit_number(history_op *op, uint64_t result);
// "null errno=<name>"
ALLOCATOR_INTERNAL void history_commit_error(history_op *op, int error);

// A munmap of the region at `base` that the kernel refused, with `error`
// its errno; a record of its own, after the release's, with the lock held.
ALLOCATOR_INTERNAL void history_munmap_failed(const history_op *release, const void *base,
                                              size_t length, int error);

// Writes out what the buffer holds, with the lock held: before fork, before
// exec, before the process aborts.
ALLOCATOR_INTERNAL void history_flush();

// At exit, with the lock held, after the exit marker: writes the buffer out
// and every later record at once, since nothing runs after the last of them.
ALLOCATOR_INTERNAL void history_flush_at_exit();

// In the child of fork, single-threaded: a history of its own, starting with
// a snapshot of the list it inherited.
ALLOCATOR_INTERNAL void history_restart_in_child(const heap_list *inherited);

#endif
