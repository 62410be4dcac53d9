/*
 * Passes the arguments unchanged to cli::run and exits with whatever it returns.
 */
#include "cli/run.hpp"

int main(int argc, char** argv) {
    return cli::run(argc, argv);
}
