/*
 * Program entry point; all the work, including the exit status, is left to mcp::run.
 */
#include "mcp/run.hpp"

int main(int argc, char** argv) {
    return mcp::run(argc, argv);
}
