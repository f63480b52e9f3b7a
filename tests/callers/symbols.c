/* Functions for map-view callers to name from a symbol table alone: one
   exported (left in the dynamic symbol table when stripped), one not. */
__attribute__((noinline)) static int callers_hidden(int x) { return x * 7 + 3; }

int callers_exported(int x) { return callers_hidden(x) + 1; }
