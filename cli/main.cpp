#include <cstdio>

#include "cli/command_line.h"

int main(int argc, char** argv) {
    return plova::run_command_line(argc, argv, stdout);
}
