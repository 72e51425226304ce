#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kalmora::test {

// A small tmpfs mounted on a new folder for as long as it lives: a real file system that runs
// full on demand. Mounting needs root; `mounted` says whether it worked.
class SmallTmpfs {
  public:
    SmallTmpfs(std::filesystem::path path, std::size_t bytes) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::string("mount tmpfs: ") + std::strerror(errno);
        }
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Takes all free space but `left` bytes with a filler file; false when that failed.
    bool fill_leaving(std::size_t left) const {
        struct statvfs info {};
        if (::statvfs(path_.c_str(), &info) != 0) return false;
        const std::size_t free_bytes = static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
        if (free_bytes <= left) return true;
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool filled = ::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - left)) == 0;
        ::close(fd);
        return filled;
    }
    // Gives the filler's space back.
    void free_space() const {
        std::error_code ignored;
        std::filesystem::remove(path_ / "filler", ignored);
    }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kalmora::test
