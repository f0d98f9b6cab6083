/*
 * Hands the command line to dxconv::Main and returns its result.
 */
#include "dxconv/cli.h"

int main(int argc, char **argv) { return dxconv::Main(argc, argv); }
