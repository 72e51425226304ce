/*
 * Test helpers that drive the minisign and tar command-line tools through the shell. They also
 * read and write whole files and convert to and from the original base64 alphabet with libsodium.
 * Every failure, whether a tool that exits non-zero, a file that cannot be opened or text that is
 * not base64, throws std::runtime_error, so a broken setup ends the test instead of producing
 * misleading data.
 */
#include "update_server/minisign_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace kalmora::test {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void run(const std::string& command) {
    // Tool output is discarded; only a non-zero exit status counts as failure.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test command failed: " + command);
}

}  // namespace

std::string MinisignKey::public_key_text() const {
    return to_base64(read_bytes(public_file));
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    // -f overwrites existing files and -W stores the secret key without a password, so nothing
    // waits for input.
    run("minisign -G -f -W -p " + quoted(key.public_file) + " -s " + quoted(key.secret_file));
    return key;
}

std::string sign_with_minisign(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy, const std::optional<std::string>& trusted_comment) {
    // The signature lands beside the file and is overwritten by the next signing of the same file.
    const auto signature = file.string() + ".minisig";
    // -l selects the legacy form, -x the signature path and -t the trusted comment; without -t,
    // minisign writes its own comment, which names the file.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(key.secret_file) +
        " -m " + quoted(file) + " -x " + quoted(signature) +
        (trusted_comment ? " -t " + quoted(*trusted_comment) : ""));
    return to_base64(read_bytes(signature));
}

std::filesystem::path make_tar_gz(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& members, const std::string& extra) {
    const auto archive = folder / name;
    // Running in `folder` makes member names relative to it. `extra` and `members` are not quoted,
    // so each may carry several words.
    run("cd " + quoted(folder) + " && tar " + extra + " -czf " + quoted(archive) + " " + members);
    return archive;
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string to_base64(const std::string& bytes) {
    // The encoded length includes the terminating NUL; 42 bytes, for example, give 56 characters
    // plus one.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::string from_base64(const std::string& text) {
    // Decoding never yields more bytes than the text has characters, so this buffer is always
    // large enough.
    std::vector<unsigned char> bytes(text.size());
    std::size_t length = 0;
    // No characters are ignored and no end pointer is passed, so newlines, spaces or trailing text
    // make the decode fail.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("not base64");
    }
    return std::string(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

}  // namespace kalmora::test
