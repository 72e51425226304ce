/*
 * Tests the updater's minisign check against keys and signatures made by the real minisign tool. A
 * fixture creates two key pairs and a package file of about 100 KB, then reads the release public
 * key. Broken signatures are made by decoding the base64 signature file, editing one of its lines
 * and encoding it again. Each case checks either success or a fragment of the German refusal text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/minisign.hpp"
#include "update_server/minisign_tool.hpp"

namespace kalmora::update {
namespace {

using test::from_base64;
using test::to_base64;

// The signature file's lines, changed one way and encoded again.
std::string edit_signature(const std::string& signature,
                           const std::function<void(std::string&)>& edit) {
    // The signature travels as the base64 of the whole .minisig file, so it must be decoded before
    // its lines can be edited.
    std::string file = from_base64(signature);
    edit(file);
    return to_base64(file);
}

// Lines are counted from 0: 0 is the untrusted comment, 1 the signature, 2 the trusted comment.
// `start` skips one newline per earlier line, and the line's text, without its newline, is handed
// to `change`.
std::string replace_line(const std::string& signature, int index,
                         const std::function<std::string(const std::string&)>& change) {
    return edit_signature(signature, [&](std::string& file) {
        std::size_t start = 0;
        for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
        const auto end = file.find('\n', start);
        file.replace(start, end - start, change(file.substr(start, end - start)));
    });
}

// Verifies `file` through a descriptor of its own, as the updater does.
Result<std::string> verify(const PublicKey& key, const std::string& signature,
                           const std::filesystem::path& file) {
    // The file is opened separately for each call, and the descriptor is closed whatever
    // verify_file answers.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AppError::io("cannot open " + file.string()));
    auto verified = verify_file(key, signature, fd);
    ::close(fd);
    return verified;
}

class MinisignTest : public ::testing::Test {
  protected:
    // Every test gets fresh keys in its own temporary folder. public_key_ is set only when the key
    // reads back, and the ASSERT stops the test otherwise.
    void SetUp() override {
        key_ = test::make_minisign_key(dir_.path(), "release");
        other_ = test::make_minisign_key(dir_.path(), "other");
        file_ = dir_ / "package.tar.gz";
        test::write_bytes(file_, std::string(100'000, 'k') + "the package");
        const auto read = read_public_key(key_.public_key_text());
        ASSERT_TRUE(read) << read.error().display();
        public_key_ = *read;
    }

    // The key line of the public key file: "Ed", the key id, the key, in base64.
    std::string key_line() const {
        const auto file = from_base64(key_.public_key_text());
        const auto start = file.find('\n') + 1;
        return file.substr(start, file.find('\n', start) - start);
    }

    test::TempDir dir_;
    test::MinisignKey key_;
    test::MinisignKey other_;
    std::filesystem::path file_;
    PublicKey public_key_;
};

TEST_F(MinisignTest, ReadsTheToolsPublicKeyOfTheDocumentedLength) {
    // The key line: "Ed", the key id and the key, 42 bytes in base64. The comment line above it
    // names the key id in hex without its leading zeros, so the whole file's length varies.
    EXPECT_EQ(key_line().size(), 56u);
    const auto other = read_public_key(other_.public_key_text());
    ASSERT_TRUE(other);
    // Two generated keys have different key ids, which the "another key" case relies on.
    EXPECT_NE(other->key_id, public_key_.key_id);
}

TEST_F(MinisignTest, RefusesUnreadableKeys) {
    // Positive control: a rebuilt file with a different comment still reads, so each refusal below
    // comes from its one change.
    ASSERT_TRUE(read_public_key(to_base64("untrusted comment: x\n" + key_line() + "\n")));
    // The cases, in order: empty text, non-base64 text, a comment with no key line, a key line
    // that is too short, a first line without the "untrusted comment:" prefix, and a key line
    // whose first 3 bytes (4 base64 characters) are dropped.
    const std::string texts[] = {
        "",
        "not base64!",
        to_base64("untrusted comment: x\n"),
        to_base64("untrusted comment: x\nRWQ=\n"),
        to_base64("comment: x\n" + key_line() + "\n"),
        to_base64("untrusted comment: x\n" + key_line().substr(4) + "\n"),
    };
    for (const auto& text : texts) EXPECT_FALSE(read_public_key(text)) << text;
}

TEST_F(MinisignTest, ChecksSignaturesMadeByTheTool) {
    const auto prehashed = test::sign_with_minisign(key_, file_);
    const auto legacy = test::sign_with_minisign(key_, file_, true);
    const auto by_other = test::sign_with_minisign(other_, file_);
    // Another key's signature carrying this key's id: only the Ed25519 check can tell.
    const auto other_with_our_id = replace_line(by_other, 1, [&](const std::string& line) {
        std::string bytes = from_base64(line);
        bytes.replace(2, 8, from_base64(key_line()).substr(2, 8));
        return to_base64(bytes);
    });

    struct Case {
        const char* name;
        std::string signature;
        std::optional<std::string> refusal;  // a part of the error text; none: accepted
        // Most cases leave the package file as written.
        std::function<void()> change_file = nullptr;
    };
    const Case cases[] = {
        {"prehashed", prehashed, std::nullopt},
        {"legacy", legacy, std::nullopt},
        {"prehashed with a blank line end", prehashed + "\n", std::nullopt},
        {"flipped byte in the file (prehashed)", prehashed, "das Paket wurde verändert",
         [&] {
             auto bytes = test::read_bytes(file_);
             // Byte 5000 lies well inside the 100,011-byte package. The legacy case flips the last
             // byte instead.
             bytes[5000] ^= 1;
             test::write_bytes(file_, bytes);
         }},
        {"flipped byte in the file (legacy)", legacy, "das Paket wurde verändert",
         [&] {
             auto bytes = test::read_bytes(file_);
             bytes.back() ^= 1;
             test::write_bytes(file_, bytes);
         }},
        {"flipped byte in the trusted comment",
         replace_line(prehashed, 2,
                      [](std::string line) {
                          // Changing the trusted comment leaves the file signature valid, but the
                          // global signature over it fails.
                          line.back() ^= 1;
                          return line;
                      }),
         "vertrauenswürdige Kommentar"},
        {"another key", by_other, "fremden Schlüssel"},
        {"another key with this key's id", other_with_our_id, "das Paket wurde verändert"},
        {"truncated", prehashed.substr(0, prehashed.size() / 2), "unlesbar"},
        {"without the global signature",
         edit_signature(prehashed, [](std::string& f) { f.resize(f.rfind("trusted comment")); }),
         "unlesbar"},
        {"not base64", "this is not base64!", "unlesbar"},
        {"signature line not base64",
         replace_line(prehashed, 1, [](const std::string&) { return "%%%"; }), "unlesbar"},
        {"unknown algorithm",
         replace_line(prehashed, 1,
                      [](const std::string& line) {
                          std::string bytes = from_base64(line);
                          // Byte 1 is the second byte of the algorithm tag; an unknown tag is
                          // refused as unreadable.
                          bytes[1] = 'X';
                          return to_base64(bytes);
                      }),
         "unlesbar"},
    };
    // Some cases change the package, so every case first restores the original bytes.
    const auto original = test::read_bytes(file_);
    for (const auto& c : cases) {
        test::write_bytes(file_, original);
        if (c.change_file) c.change_file();
        const auto verified = verify(public_key_, c.signature, file_);
        if (!c.refusal) {
            // On success the streamed message is not evaluated, so error() is reached only when
            // verification failed.
            EXPECT_TRUE(verified) << c.name << ": " << verified.error().display();
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_NE(verified.error().text().find(*c.refusal), std::string::npos)
                << c.name << ": " << verified.error().text();
        }
    }
}

// An empty package must verify in both the prehashed and the legacy form; the answer is the
// trusted comment.
TEST_F(MinisignTest, ChecksAnEmptyFile) {
    test::write_bytes(file_, "");
    for (bool legacy : {false, true}) {
        const auto signature = test::sign_with_minisign(key_, file_, legacy);
        const auto verified = verify(public_key_, signature, file_);
        ASSERT_TRUE(verified) << legacy;
        // minisign's own trusted comment names the file it signed.
        EXPECT_NE(verified->find("\tfile:package.tar.gz"), std::string::npos) << *verified;
    }
}

}  // namespace
}  // namespace kalmora::update
