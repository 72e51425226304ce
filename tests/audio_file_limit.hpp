/*
 * Provides a guard for tests that lowers the soft file-size limit for its lifetime and ignores
 * SIGXFSZ, so oversized writes return an error instead of ending the process.
 */
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace kalmora::test {

// Writes past `bytes` fail with EFBIG while it lives (SIGXFSZ ignored).
class FileSizeLimit {
  public:
    // Only the soft limit is lowered; the hard limit read into old_ is kept.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Puts back the limit first and the handler second.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace kalmora::test
