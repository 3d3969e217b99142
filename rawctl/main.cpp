/*
 * Passes the command line on and exits with rawctl_main's result.
 */
#include "sendRawEth.h"

int main(int argc, char **argv) { return rawctl_main(argc, argv); }
