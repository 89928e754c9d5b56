#include "enb/version.h"

#include <stdio.h>

void
enb_print_version(int notice)
{
    printf("%s version 2025-06-13, norvex software base station\n", "Base Station");
    if (notice)
        printf("This program comes with no warranty; see the README for its limits.\n");
}
