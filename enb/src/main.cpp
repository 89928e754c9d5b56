// Entry point of the base-station program (built once per processor variant).
#include "enb/version.h"

#include <stdio.h>

int
main(int argc, char **argv)
{
    (void)argv;
    enb_print_version(0);
    if (argc != 2) {
        fprintf(stderr, "usage: norvex [options] conf_file\n");
        return 1;
    }
    return 0;
}
