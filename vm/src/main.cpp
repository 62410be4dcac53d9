/*
 * Entry point; all the work happens in vm::run.
 */
#include "vm/run.hpp"

int main(int argc, char** argv) {
    return vm::run(argc, argv);
}
