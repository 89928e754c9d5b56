/// The program's version banner.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Writes the banner line (and with a non-zero @p notice the notice line)
/// into @p buf. @return what snprintf returns.
int enb_version_text(char *buf, size_t size, int notice);

/// Prints the banner line on standard output; with a non-zero @p notice a
/// second notice line follows (the usage printer asks for it).
void enb_print_version(int notice);

#ifdef __cplusplus
}
#endif
