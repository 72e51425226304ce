/*
 * Reads a minisign public key and checks a file against a minisign signature with libsodium. Both
 * inputs arrive as the base64 of a whole minisign file: from_base64 decodes it, lines_of splits it
 * into lines, and each line that holds key or signature material is base64 again. verify_file
 * first checks the layout and the key id. It then checks the Ed25519 signature over the file,
 * hashed with BLAKE2b-512 for the "ED" form or taken whole for the "Ed" form. Last it checks the
 * global signature that binds the trusted comment to that file signature.
 */
#include "update/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

namespace kalmora::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";

AppError unreadable_signature() {
    return AppError::api("Die Signatur des Updates ist unlesbar.");
}

AppError bad_signature() {
    return AppError::api("Die Signatur des Updates ist ungültig: das Paket wurde verändert.");
}

bool sodium_ready() {
    // Initialised once per process, so a failure of sodium_init is remembered and reported by
    // every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Blanks and line ends around the text are ignored.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of blanks decodes to nothing. Otherwise the blanks around the text are cut
    // before decoding, because any byte that sodium_base642bin leaves unconsumed makes the check
    // below fail.
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // Every 4 base64 characters yield at most 3 bytes, and `length` then gives the real count.
    // Example: 88 characters give at most 66 bytes, and 69 are reserved.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The lines of a decoded file, without their line ends ("\n" or "\r\n").
std::vector<std::string> lines_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> lines;
    std::string text(bytes.begin(), bytes.end());
    std::size_t start = 0;
    // A final line end adds no empty line: "a\nb\n" gives "a" and "b". Blank lines in the middle
    // are kept, so each line keeps its index.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The Ed25519 signature of a file whose whole bytes are needed (legacy form); mapped, not read.
bool verify_whole(int fd, const std::uint8_t* signature, const std::uint8_t* key) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is verified over no bytes directly.
    if (size == 0) return crypto_sign_verify_detached(signature, nullptr, 0, key) == 0;
    // A private, read-only mapping lets the signature check read the file's bytes without copying
    // them into a buffer.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return false;
    const bool ok = crypto_sign_verify_detached(signature, static_cast<const std::uint8_t*>(data),
                                                size, key) == 0;
    ::munmap(data, size);
    return ok;
}

bool verify_prehashed(int fd, const std::uint8_t* signature, const std::uint8_t* key) {
    crypto_generichash_state state;
    // An unkeyed 64-byte BLAKE2b digest is what the prehashed "ED" form signs.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(1 << 16);
    off_t offset = 0;
    ssize_t got = 0;
    // pread reads at explicit offsets, so the descriptor's own position is neither used nor moved.
    // A read error (got < 0) fails the check instead of hashing part of the file.
    while ((got = ::pread(fd, buffer.data(), buffer.size(), offset)) > 0) {
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    if (got < 0) return false;
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return crypto_sign_verify_detached(signature, digest.data(), digest.size(), key) == 0;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
    const auto unreadable = [] {
        return std::unexpected(AppError::internal("Der eingebaute Update-Schlüssel ist unlesbar."));
    };
    if (!sodium_ready())
        return std::unexpected(AppError::internal("libsodium: sodium_init failed"));
    const auto file = from_base64(text);
    if (!file) return unreadable();
    const auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return unreadable();
    const auto decoded = from_base64(lines[1]);
    PublicKey key;
    // The decoded key line must be exactly 42 bytes: the two letters "Ed", the 8-byte key id and
    // the 32-byte key.
    if (!decoded || decoded->size() != 2 + key.key_id.size() + key.key.size() ||
        std::string_view(reinterpret_cast<const char*>(decoded->data()), 2) != kLegacyAlgorithm) {
        return unreadable();
    }
    std::copy_n(decoded->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(decoded->begin() + 2 + key.key_id.size(), key.key.size(), key.key.begin());
    return key;
}

Result<std::string> verify_file(const PublicKey& key, std::string_view signature, int fd) {
    if (!sodium_ready())
        return std::unexpected(AppError::internal("libsodium: sodium_init failed"));
    const auto decoded = from_base64(signature);
    if (!decoded) return std::unexpected(unreadable_signature());
    const auto lines = lines_of(*decoded);
    // A signature file has four lines in fixed order: untrusted comment, signature line, trusted
    // comment, global signature.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(unreadable_signature());
    }
    const auto line = from_base64(lines[1]);
    const auto global = from_base64(lines[3]);
    // 74 bytes: two algorithm letters, the 8-byte key id and the 64-byte Ed25519 signature.
    constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;
    if (!line || line->size() != kSignatureLineBytes || !global ||
        global->size() != crypto_sign_BYTES) {
        return std::unexpected(unreadable_signature());
    }
    const std::string_view algorithm(reinterpret_cast<const char*>(line->data()), 2);
    if (algorithm != kLegacyAlgorithm && algorithm != kPrehashedAlgorithm)
        return std::unexpected(unreadable_signature());
    // A signature made with another key is refused before any hashing, with its own message.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), line->begin() + 2)) {
        return std::unexpected(AppError::api(
            "Das Update ist mit einem fremden Schlüssel signiert und wird nicht installiert."));
    }

    const std::uint8_t* file_signature = line->data() + 2 + 8;
    const bool file_ok = algorithm == kPrehashedAlgorithm
                             ? verify_prehashed(fd, file_signature, key.key.data())
                             : verify_whole(fd, file_signature, key.key.data());
    if (!file_ok) return std::unexpected(bad_signature());

    // The global signature covers the file signature followed by the trusted comment without its
    // prefix, so neither can be swapped for another without this check failing.
    const std::string_view trusted = std::string_view(lines[2]).substr(kTrustedPrefix.size());
    std::vector<std::uint8_t> signed_comment(file_signature, file_signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(
            AppError::api("Die Signatur des Updates ist ungültig: der vertrauenswürdige Kommentar "
                          "wurde verändert."));
    }
    // Returned only after both signatures hold; the updater then looks for the announced release
    // in this text.
    return std::string(trusted);
}

}  // namespace kalmora::update
