// Takes every descriptor this process may still open, for as long as it
// lives: the soft limit is lowered to what is open plus a few, and those few
// are taken too, so the next open() fails with EMFILE. The limit and the
// descriptors are given back on destruction.
// Run it in a child process that ends after (a death-test child), never in a
// test process that goes on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace trq::test {

// The sanitizers' runtimes need descriptors of their own (they probe memory
// through a pipe), so a starved process gets false reports under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kStarvationRuns = false;
#else
inline constexpr bool kStarvationRuns = true;
#endif
inline constexpr char kNoStarvationUnderSanitizers[] = "the sanitizers' runtime needs descriptors while starved";

class DescriptorsTaken {
  public:
    // like: a descriptor whose copies fill the table (the filler's kind
    // matters to nobody but a test that polls them).
    explicit DescriptorsTaken(int like) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(OpenNow() + 8);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(like)) >= 0;) fillers_.push_back(fd);
    }
    ~DescriptorsTaken() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

    // Descriptors open in this process now.
    static long OpenNow() {
        long n = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (::readdir(d)) ++n;
            ::closedir(d);
        }
        return n;
    }

  private:
    rlimit old_{};
    std::vector<int> fillers_;
};

}  // namespace trq::test
