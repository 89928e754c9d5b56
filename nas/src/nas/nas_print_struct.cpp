// Printers of the packet-filter, QoS rule, mapped EPS bearer context and UE
// policy IEs. Each shows the generic form ("Length", "Data") until its own
// printer of the IE's fields takes its place. (Identities, PLMNs and slices:
// nas_print_id.cpp; bit maps: nas_print_bitmap.cpp; session management:
// nas_print_sm.cpp.)
#include "nas/nas_print.h"

void
nas_print_mapped_eps_bearer_contexts(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_qos_rules(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_tft(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ue_policy_section_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ue_policy_section_result(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}
