/*
 * Tests read_manifest, which turns a JSON text into a release offer with version, notes, pub_date,
 * url and signature, or into an error whose text names the problem. The tests cover three things:
 * accepted manifests, optional fields that are missing or null, and how notes and pub_date are cut
 * to a number of characters rather than bytes. The refusal table checks only a fragment of each
 * error text, so the full wording can change while the reason stays fixed.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update/manifest.hpp"

namespace kalmora::update {
namespace {

TEST(ManifestTest, ReadsTheOfferedRelease) {
    const auto manifest = read_manifest(R"({"version":"0.1.120","notes":"Schneller.",
        "pub_date":"2026-12-14T10:00:00Z","url":"https://updates.example/k.tar.gz",
        "signature":"c2ln"})");
    // The streamed message calls error() only when the assertion fails, so it never reads the
    // error of a successful result.
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_EQ(manifest->version, "0.1.120");
    EXPECT_EQ(manifest->notes, "Schneller.");
    EXPECT_EQ(manifest->pub_date, "2026-12-14T10:00:00Z");
    EXPECT_EQ(manifest->url, "https://updates.example/k.tar.gz");
    EXPECT_EQ(manifest->signature, "c2ln");
}

// A missing field and an explicit JSON null must both come back as an empty optional, not as an
// empty string.
TEST(ManifestTest, NotesAndDateMayBeAbsentOrNull) {
    for (
        const char* body :
        {R"({"version":"0.2","url":"https://u.example/p","signature":"s"})",
         R"({"version":"0.2","url":"https://u.example/p","signature":"s","notes":null,"pub_date":null})"}) {
        const auto manifest = read_manifest(body);
        ASSERT_TRUE(manifest) << body;
        EXPECT_EQ(manifest->notes, std::nullopt);
        EXPECT_EQ(manifest->pub_date, std::nullopt);
    }
}

// The notes are cut after 2 000 characters, the date after 64.
TEST(ManifestTest, NotesAndDateAreCutToTheirLimits) {
    // Concatenates `piece` `times` times; a count of zero gives the empty string.
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    struct Case {
        const char* field;
        const char* name;
        std::string sent;
        std::string kept;
    };
    // Limits count characters, not bytes. For example, 2500 "ä" (5000 bytes of UTF-8) keep 2000
    // characters (4000 bytes). "x" plus 2100 four-byte emoji keeps "x" plus 1999 emoji: 2000
    // characters, with no emoji split in half.
    const Case cases[] = {
        {"notes", "short notes", "Schneller.", "Schneller."},
        {"notes", "exactly the limit", repeated("a", 2000), repeated("a", 2000)},
        {"notes", "one over", repeated("a", 2001), repeated("a", 2000)},
        {"notes", "a mebibyte", std::string(1u << 20, 'a'), repeated("a", 2000)},
        {"notes", "two-byte characters counted once", repeated("ä", 2500), repeated("ä", 2000)},
        {"notes", "four-byte characters kept whole", "x" + repeated("😀", 2100),
         "x" + repeated("😀", 1999)},
        {"pub_date", "a date", "2026-12-14T10:00:00Z", "2026-12-14T10:00:00Z"},
        {"pub_date", "exactly the limit", repeated("7", 64), repeated("7", 64)},
        {"pub_date", "one over", repeated("7", 65), repeated("7", 64)},
        {"pub_date", "three mebibytes", std::string(3u << 20, '7'), repeated("7", 64)},
        {"pub_date", "two-byte characters counted once", repeated("ä", 70), repeated("ä", 64)},
    };
    for (const auto& c : cases) {
        // The body is built with nlohmann::json so that the mebibyte strings and the non-ASCII
        // characters are escaped correctly; the other optional field stays absent.
        const auto manifest = read_manifest(nlohmann::json{
            {"version", "0.2"},
            {"url", "https://u.example/p"},
            {"signature", "s"},
            {c.field, c.sent}}.dump());
        ASSERT_TRUE(manifest) << c.field << ", " << c.name;
        // Picks the optional field that the case sent and compares it with a plain string; an
        // empty optional never equals one.
        const auto& kept =
            std::string_view(c.field) == "notes" ? manifest->notes : manifest->pub_date;
        EXPECT_EQ(kept, c.kept) << c.field << ", " << c.name;
    }
}

// One refused manifest body and a fragment its error text must contain.
struct Refused {
    const char* body;
    const char* says;
};

TEST(ManifestTest, RefusesUnreadableManifests) {
    // Syntax errors, trailing text after the object and a duplicated key all report "unlesbar". A
    // missing version and a non-string version share one message. An empty signature counts as
    // missing. Only an https URL passes, so http, file and scheme-less text are refused alike.
    const Refused cases[] = {
        {"", "unlesbar"},
        {"[]", "kein JSON-Objekt"},
        {R"({"version":"0.2","url":"https://u.example/p","signature":"s"} x)", "unlesbar"},
        {R"({"version":"0.2","version":"0.3","url":"https://u.example/p","signature":"s"})",
         "unlesbar"},
        {R"({"url":"https://u.example/p","signature":"s"})", "„version“ fehlt"},
        {R"({"version":2,"url":"https://u.example/p","signature":"s"})", "„version“ fehlt"},
        {R"({"version":"0.2","signature":"s"})", "„url“ fehlt"},
        {R"({"version":"0.2","url":"https://u.example/p"})", "„signature“ fehlt"},
        {R"({"version":"0.2","url":"https://u.example/p","signature":""})", "„signature“ fehlt"},
        {R"({"version":"0.2","url":"https://u.example/p","signature":"s","notes":3})",
         "„notes“ ist kein Text"},
        {R"({"version":"0.2","url":"https://u.example/p","signature":"s","pub_date":{}})",
         "„pub_date“ ist kein Text"},
        {R"({"version":"v0.2","url":"https://u.example/p","signature":"s"})",
         "keine gültige Versionsnummer"},
        {R"({"version":"0.2","url":"http://u.example/p","signature":"s"})",
         "nicht unter einer https-Adresse"},
        {R"({"version":"0.2","url":"file:///tmp/p","signature":"s"})",
         "nicht unter einer https-Adresse"},
        {R"({"version":"0.2","url":"nonsense","signature":"s"})",
         "nicht unter einer https-Adresse"},
    };
    for (const auto& [body, says] : cases) {
        const auto manifest = read_manifest(body);
        ASSERT_FALSE(manifest) << body;
        // Substring search, so a longer message that still contains the fragment passes.
        EXPECT_NE(manifest.error().text().find(says), std::string::npos)
            << body << " -> " << manifest.error().text();
    }
}

}  // namespace
}  // namespace kalmora::update
