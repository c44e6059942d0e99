/*
 * Wraps dlopen, dlsym and dlclose: Load yields an object only when the library opened, GetSymbol
 * looks names up through its handle, and the destructor gives the handle back.
 */
#include "core/SharedLibrary.h"

#include <dlfcn.h>

#include <iostream>

SharedLibrary* SharedLibrary::Load(const std::string& path) {
    if (path.empty()) {
        std::cerr << "Failed to load library: Empty path\n";
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        std::cerr << "Failed to load library \"" << path << "\".";
        // dlerror clears its message once read, so a single call both tests and keeps it.
        if (const char* err = dlerror()) std::cerr << " OS returned error: \"" << err << "\".";
        std::cerr << "\n";
        return nullptr;
    }
    return new SharedLibrary(handle, path);
}

void SharedLibrary::KeepMapped() {
    // RTLD_NOLOAD finds the copy already mapped instead of loading one, and RTLD_NODELETE makes
    // the destructor's later dlclose leave it in place.
    if (handle_) dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

void* SharedLibrary::GetSymbol(const std::string& name) {
    if (!handle_) {
        std::cerr << "Cannot inspect library symbols, library isn't loaded.\n";
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(handle_, name.c_str());
    if (!sym) std::cerr << "Library symbol \"" << name << "\" not found.\n";
    return sym;
}
