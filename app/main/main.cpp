/*
 * Hands control to runApplication, whose return value becomes the exit status.
 */
#include "main/application.h"

int main(int argc, char* argv[]) {
    return runApplication(argc, argv);
}
