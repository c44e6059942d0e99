// One loaded shared library (a dlopen handle). Deleting the object closes the
// library, so everything whose code lives in it (objects, providers, their
// shared-pointer control blocks) must be released first.
#pragma once

#include <string>

class SharedLibrary {
  public:
    // Opens path with RTLD_NOW. On failure writes the reason to standard
    // error and returns null. The caller owns the result.
    static SharedLibrary* Load(const std::string& path);

    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of an exported symbol, or null (with a message on standard
    // error) when it is missing or no library is loaded.
    void* GetSymbol(const std::string& name);

    template <typename T>
    T GetFunction(const std::string& name) {
        return reinterpret_cast<T>(GetSymbol(name));
    }
    // The path it was loaded from.
    const std::string& Path() const { return path_; }
    // The library stays mapped for the life of the process, closed or not:
    // code of it may still run (a device call its line gave up).
    void KeepMapped();

  private:
    SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_ = nullptr;
    const std::string path_;
};
