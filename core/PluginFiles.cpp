/*
 * Lists plug-in files with the POSIX directory calls and cuts names and extensions out of paths as
 * plain text. The name helpers first skip the folder part, so a dot in a folder name is not taken
 * for an extension.
 */
#include "core/PluginFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <deque>
#include <iostream>

namespace {

std::string::size_type NameStart(const std::string& path) {
    const auto sep = path.find_last_of("/\\");
    return sep == std::string::npos ? 0 : sep + 1;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder; a dangling link fails
    // here and is treated as a file.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void ListFilesByExtension(std::vector<std::string>& out, const std::string& folder,
                          const std::string& extension, bool recursive) {
    std::deque<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string dir = pending.front();
        pending.pop_front();
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            std::cerr << "Could not open \"" << dir << "\" directory.\n";
            continue;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Queuing these in a recursive walk would visit the same folders over and over.
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            if (IsFolder(path)) {
                if (recursive) pending.push_back(path);
                continue;
            }
            if (extension.empty()) {
                out.push_back(path);
                continue;
            }
            const auto dot = name.find_last_of('.');
            const std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
            if (ext == extension) out.push_back(path);
        }
        ::closedir(d);
    }
}

std::string GetPluginName(const std::string& path) {
    const std::string name = path.substr(NameStart(path));
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ResolvePluginPath(const std::string& path) {
    // For "./SPPlugins/abc" the search starts at index 12, past the leading dot, so ".so" is
    // added; "abc.1" already has a dot and stays as it is.
    if (path.find('.', NameStart(path)) == std::string::npos) return path + ".so";
    return path;
}
