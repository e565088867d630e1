/*
 * Hands the command line to postwick::run and returns its result as the exit status.
 */
#include "run.h"

int main(int argc, char** argv) { return postwick::run(argc, argv); }
