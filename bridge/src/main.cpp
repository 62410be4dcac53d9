/*
 * Runs the bridge on the command line and returns run's status.
 */
#include "bridge/run.hpp"

int main(int argc, char** argv) {
    return bridge::run(argc, argv);
}
