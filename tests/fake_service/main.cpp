// The fake core service as a program, for end-to-end runs of the application:
//   fake_core_service --dir DIR [--port N] [--email ADDRESS] [--upload-states S1,S2,...]
//                     [--script-error "METHOD /path=STATUS:CODE"]...
//                     [--recording ID,STATE,CREATED_AT]... [--summary ID=FILE]...
// prints one JSON line with "base_url", "ca_file" and "magic_link_token", then serves until
// SIGINT or SIGTERM. A scripted error answers the next call of its endpoint. A summary is served
// for the recording ID, with FILE's JSON as its structured content.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service/fake_service.hpp"

int main(int argc, char** argv) {
    kalmora::test::FakeCoreService::Options options;
    std::string email = "anna@example.com";
    std::vector<std::pair<std::string, kalmora::test::ScriptedReply>> scripted;
    std::vector<std::pair<std::string, nlohmann::json>> summaries;
    std::vector<nlohmann::json> recordings;
    // Flags are read in pairs and the loop stops while a flag still has its value, so a last flag
    // with no value is ignored; with argc 4, i=1 reads argv[1] and argv[2], then i=3 ends the
    // loop.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dir") {
            options.dir = argv[i + 1];
        } else if (flag == "--port") {
            // atoi gives 0 for text that is not a number, which Options takes as any free port.
            options.port = std::atoi(argv[i + 1]);
        } else if (flag == "--email") {
            email = argv[i + 1];
        } else if (flag == "--upload-states") {
            // Each comma-separated piece becomes one state, in order, for every new upload.
            std::stringstream states(argv[i + 1]);
            for (std::string state; std::getline(states, state, ',');) {
                options.upload_states.push_back(state);
            }
        } else if (flag == "--script-error") {
            const std::string script = argv[i + 1];
            // The last '=' splits endpoint from reply, and the colon is searched only after it;
            // for "POST /v1/recordings=409:conflict" the endpoint is "POST /v1/recordings", atoi
            // stops at the colon giving 409, and the code is "conflict" with message "scripted
            // conflict".
            const auto equals = script.rfind('=');
            const auto colon = script.find(':', equals == std::string::npos ? 0 : equals);
            if (equals == std::string::npos || colon == std::string::npos) {
                std::cerr << "--script-error wants METHOD /path=STATUS:CODE\n";
                return 2;
            }
            const std::string code = script.substr(colon + 1);
            scripted.emplace_back(
                script.substr(0, equals),
                kalmora::test::ScriptedReply::error(std::atoi(script.substr(equals + 1).c_str()),
                                                    code, "scripted " + code));
        } else if (flag == "--recording") {
            std::stringstream fields(argv[i + 1]);
            std::string id, state, created_at;
            // The third read uses the newline delimiter, so CREATED_AT takes the rest of the
            // value.
            if (!std::getline(fields, id, ',') || !std::getline(fields, state, ',') ||
                !std::getline(fields, created_at)) {
                std::cerr << "--recording wants ID,STATE,CREATED_AT\n";
                return 2;
            }
            recordings.push_back(
                kalmora::test::FakeCoreService::make_recording(id, created_at, state));
        } else if (flag == "--summary") {
            const std::string summary = argv[i + 1];
            const auto equals = summary.find('=');
            // Without '=' an empty path is opened, the parse fails, and the check below reports
            // both cases; parse with exceptions off returns a discarded value instead of throwing.
            std::ifstream file(equals == std::string::npos ? "" : summary.substr(equals + 1));
            auto structured = nlohmann::json::parse(file, nullptr, false);
            if (equals == std::string::npos || structured.is_discarded()) {
                std::cerr << "--summary wants ID=FILE with a JSON file\n";
                return 2;
            }
            summaries.emplace_back(summary.substr(0, equals), std::move(structured));
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (options.dir.empty()) {
        std::cerr << "usage: fake_core_service --dir DIR [--port N] [--email ADDRESS] "
                     "[--upload-states S1,S2,...] [--script-error METHOD /path=STATUS:CODE] "
                     "[--recording ID,STATE,CREATED_AT] [--summary ID=FILE]\n";
        return 2;
    }

    // Block the signals before the server's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kalmora::test::FakeCoreService service(options);
    // Scripts and data are set up before the ready line is printed, so a client that waits for
    // that line cannot reach an endpoint ahead of its scripted error.
    for (auto& [endpoint, reply] : scripted) service.script(endpoint, std::move(reply));
    // rec-seed is always listed, besides any --recording entries.
    service.add_recording(
        kalmora::test::FakeCoreService::make_recording("rec-seed", "2026-12-01T09:00:00Z"));
    for (const auto& recording : recordings) service.add_recording(recording);
    for (auto& [id, structured] : summaries) {
        service.set_summary(id, {{"content_markdown", ""},
                                 {"content_structured", std::move(structured)},
                                 {"model_used", "fake"},
                                 {"prompt_version", "1"},
                                 {"is_edited", false}});
    }
    const nlohmann::json ready = {{"base_url", service.base_url()},
                                  {"ca_file", service.certificate_file().string()},
                                  {"magic_link_token", service.add_magic_link(email)}};
    // std::endl flushes, so a parent reading this through a pipe gets the line at once.
    std::cout << ready.dump() << std::endl;

    int received = 0;
    // Returns once SIGINT or SIGTERM is pending; main then returns and `service` goes out of
    // scope.
    sigwait(&stop, &received);
    return 0;
}
