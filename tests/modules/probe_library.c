/* A library for the tests to dlopen: one function, so that it has code. */
int module_probe(int x) { return x * 3 + 1; }
