// Test plug-in: a shared library with neither "get_providers" nor "Query".
extern "C" int unrelated_function() {
    return 42;
}
