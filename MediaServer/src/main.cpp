#include "utils/logger.h"

int main() {
    LOG_INFO("Tarnvik Media Server - version 2.24.3");
    return 0;
}
