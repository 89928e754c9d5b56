// Shared by the GTP-U sources.
#pragma once

#include "network/gtpu.h"

#include <stddef.h>

/// A line on the "GTPU" layer when its level lets it through.
void gtp_u_log(GtpuInstance *s, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/// The IP_TOS or IPV6_TCLASS control message for @p family into @p cbuf
/// (room for CMSG_SPACE(sizeof(int))). @return the bytes used.
size_t gtp_u_cmsg_tos(uint8_t *cbuf, int family, int tos);
/// The next TEID candidate: from the kernel's random source when the
/// instance draws random TEIDs, else the last TEID + 1.
uint32_t gtp_u_draw_teid(GtpuInstance *s);
