/*
 * Hands the command line to runServer, whose result becomes the exit status.
 */
#include "serverStartup.h"

int main(int argc, char* argv[]) {
    return runServer(argc, argv);
}
