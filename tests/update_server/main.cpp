// The update server as a program, for end-to-end runs of the application:
//   fake_update_server --dir DIR
// prints one JSON line with "base_url", "endpoint" and "ca_file", then serves until SIGINT or
// SIGTERM. The test controls it through the folder: DIR/manifest.json and DIR/packages/NAME.
#include <csignal>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "update_server/update_server.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--dir") {
        std::cerr << "usage: fake_update_server --dir DIR\n";
        return 2;
    }
    // Block the signals before the server's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kalmora::test::UpdateServer server(argv[2]);
    const nlohmann::json ready = {{"base_url", server.base_url()},
                                  {"endpoint", server.endpoint()},
                                  {"ca_file", server.certificate_file().string()}};
    std::cout << ready.dump() << std::endl;
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}
