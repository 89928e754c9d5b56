/// The program's version banner.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Prints the banner line on standard output; with a non-zero @p notice a
/// second notice line follows (the usage printer asks for it).
void enb_print_version(int notice);

#ifdef __cplusplus
}
#endif
