/*
 * Program entry: passes the command line to RunMainProgram and returns its exit code.
 */
#include "lumivex.h"

int main(int argc, char** argv) { return lumivex::RunMainProgram(argc, argv); }
