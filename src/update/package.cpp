/*
 * Takes the one program file out of a gzip-compressed tar package with libarchive.
 * unpack_executable walks every header and refuses the whole package on an absolute path, a ".."
 * step or a link in any entry, even one it would not unpack. Only the entry named kalmora is
 * copied into the output descriptor, by copy_entry. copy_entry writes each data block at its own
 * offset and stops at kMaxExecutableBytes. It counts offsets as well as data, so a sparse entry
 * cannot grow past the limit with few data bytes.
 */
#include "update/package.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "base/c_handle.hpp"
#include "update/write.hpp"

namespace kalmora::update {

namespace {

using Archive = CHandle<archive, archive_read_free>;

AppError refused(std::string_view why) {
    return AppError::api(fmt::format("Das Update-Paket wird abgelehnt: {}", why));
}

// libarchive may fail without a message (a malformed sparse entry does).
AppError refused_by(archive* reader) {
    const char* why = archive_error_string(reader);
    return refused(why ? why : "unlesbares Archiv.");
}

bool has_parent_step(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        // Example: "a/../b" gives the steps a, .. and b and returns true, while "a..b" and "..a"
        // are names, not steps. At the last step `end` is npos and substr takes the rest of the
        // path.
        if (path.substr(start, end - start) == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// "./kalmora", "kalmora/" and "kalmora" name the same entry.
std::string_view plain_name(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

Result<void> copy_entry(archive* reader, int out) {
    std::uint64_t total = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        // ARCHIVE_EOF ends the entry; a warning refuses the package just as a failure does.
        if (status == ARCHIVE_EOF) return {};
        if (status != ARCHIVE_OK) return std::unexpected(refused_by(reader));
        total += size;
        // The running total and offset + size are both checked: a sparse block far beyond the
        // earlier data adds little to `total`, but its offset still counts.
        if (total > kMaxExecutableBytes || offset < 0 ||
            static_cast<std::uint64_t>(offset) + size > kMaxExecutableBytes)
            return std::unexpected(refused("das Programm ist zu groß."));
        // Sparse blocks arrive with their offset: write them where they belong.
        if (::lseek(out, static_cast<off_t>(offset), SEEK_SET) < 0 ||
            !write_all(out, std::string_view(static_cast<const char*>(block), size)))
            return std::unexpected(AppError::io("Das neue Programm lässt sich nicht schreiben."));
    }
}

}  // namespace

Result<void> unpack_executable(int archive, int out) {
    Archive reader(archive_read_new());
    if (!reader) return std::unexpected(AppError::internal("archive_read_new failed"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The package descriptor was filled by writing, which leaves its position at the end;
    // libarchive reads from the current position, so reading must start again at zero.
    if (::lseek(archive, 0, SEEK_SET) < 0)
        return std::unexpected(AppError::io("Das Update-Paket lässt sich nicht lesen."));
    if (archive_read_open_fd(reader.get(), archive, 1 << 16) != ARCHIVE_OK)
        return std::unexpected(refused_by(reader.get()));

    bool found = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return std::unexpected(refused_by(reader.get()));
        const char* raw_name = archive_entry_pathname(entry);
        // A null pathname becomes empty and is refused like an absolute path.
        const std::string_view name = raw_name ? raw_name : "";
        if (name.empty() || name.starts_with('/'))
            return std::unexpected(refused(fmt::format("absoluter Pfad „{}“.", name)));
        if (has_parent_step(name))
            return std::unexpected(
                refused(fmt::format("Pfad „{}“ führt aus dem Paket hinaus.", name)));
        // Hard links are caught by their target, symbolic links by their target or file type,
        // wherever they stand in the package.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
            archive_entry_filetype(entry) == AE_IFLNK) {
            return std::unexpected(refused(fmt::format("Verknüpfung „{}“.", name)));
        }
        // Every other entry is passed over without reading its data.
        if (plain_name(name) != kExecutableName) continue;
        // A second kalmora fails the whole package even though the first was already written to
        // `out`.
        if (found) return std::unexpected(refused("das Programm steht zweimal darin."));
        if (archive_entry_filetype(entry) != AE_IFREG)
            return std::unexpected(refused("„kalmora“ ist keine Datei."));
        found = true;
        // A sparse entry announces its whole size; its holes would cost no data bytes.
        if (archive_entry_size(entry) > static_cast<la_int64_t>(kMaxExecutableBytes))
            return std::unexpected(refused("das Programm ist zu groß."));
        if (auto copied = copy_entry(reader.get(), out); !copied) return copied;
    }
    // A package that passes every check but has no kalmora entry is still refused.
    if (!found) return std::unexpected(refused("es enthält kein Programm „kalmora“."));
    return {};
}

}  // namespace kalmora::update
