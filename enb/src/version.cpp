/*
 * Builds the version text, with an optional no-warranty notice, through snprintf, which cuts it at
 * the buffer size; the printer uses 256 bytes.
 */
#include "enb/version.h"

#include <stdio.h>

int
enb_version_text(char *buf, size_t size, int notice)
{
    return snprintf(
            buf, size, "%s version 2025-06-13, norvex software base station\n%s", "Base Station",
            notice ? "This program comes with no warranty; see the README for its limits.\n" : "");
}

void
enb_print_version(int notice)
{
    char buf[256];
    enb_version_text(buf, sizeof(buf), notice);
    fputs(buf, stdout);
}
