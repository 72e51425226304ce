#include "shell/run.hpp"

int main(int argc, char** argv) {
    kalmora::shell::run(argc, argv);
}
