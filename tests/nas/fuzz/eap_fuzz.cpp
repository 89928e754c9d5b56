// libFuzzer driver over the EAP trace text, decoder and EAP-5G decoder, each
// given a buffer of exactly the input's size. Built with clang and
// -DNORVEX_FUZZ=ON (no seeds needed; the NAS printer's seeds with EAP
// messages are in tests/nas/data/nas_print_fuzz):
//   build-fuzz/bin/eap_fuzz -max_total_time=60
#include "common/asn1.h"
#include "libcutils/alloc.h"
#include "nas/eap.h"
#include "nas/nas_msg.h"

#include <stdlib.h>
#include <string.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!p)
        return 0;
    memcpy(p, data, size);
    tvk_free(eap_msg_to_text(p, (int)size, 4));
    EapMsg *m = nullptr;
    int mac = -1;
    if (eap_decode_msg(&m, &mac, p, (int)size) >= 0) {
        uint8_t *out = nullptr;
        const uint8_t key[32] = {1};
        if (eap_encode_msg(&out, m, key, 32) > 0)
            asn1_free(out);
        eap_msg_free(m);
        if (mac >= 0)
            eap_aka_check_mac(key, 16, p, (int)size, mac);
    }
    Eap5gParams q;
    if (size > 5 &&
        eap_5g_decode(&q, p + 5, (int)size - 5, size & 1 ? NAS_DIR_UL : NAS_DIR_DL) == 0)
        eap_5g_params_free(&q);
    free(p);
    return 0;
}
