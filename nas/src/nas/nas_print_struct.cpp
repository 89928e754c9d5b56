// Printers of structured NAS IEs (identities, PLMNs and areas, slices,
// capability bit maps, session management and QoS values, packet filters,
// UE policies). Each shows the generic form ("Length", "Data") until its
// own printer of the IE's fields takes its place.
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
