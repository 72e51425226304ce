#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kalmora::test {

// A key pair made by the minisign tool, without a password.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    // The base64 of the public key file: how the updater is given its key.
    std::string public_key_text() const;
};

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs `file` with the minisign tool (prehashed, or the legacy form) with the tool's own
// trusted comment (naming the file) or the one given; the answer is the base64 of the signature
// file, as a manifest carries it.
std::string sign_with_minisign(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy = false,
                               const std::optional<std::string>& trusted_comment = std::nullopt);

// A `.tar.gz` of the entries named in `members`, made by tar in `folder`; `extra` goes before
// them on tar's command line (for example "-P" to keep absolute paths).
std::filesystem::path make_tar_gz(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& members, const std::string& extra = "");

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);
std::string to_base64(const std::string& bytes);
std::string from_base64(const std::string& text);

}  // namespace kalmora::test
