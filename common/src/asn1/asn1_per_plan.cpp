// Compact summaries of SEQUENCE descriptors for the PER encoder and decoder:
// the root components in one array, with the scalar ones ready to be coded
// inline (their kind, bounds and bit-field width taken from their
// descriptors once, not at every value).
#include "asn1_per_internal.h"

#include "libcutils/alloc.h"

// Room for every SEQUENCE and SET descriptor of all the module sets (about
// 7,000) at a quarter load.
static Asn1SummaryTable<PerSeqPlan, 1u << 15> plan_table;

static uint32_t
bit_count(uint32_t v)
{
    return v ? 32 - (uint32_t)__builtin_clz(v) : 0;
}

// The inline form of a component's type, if it has one.
static void
leaf_of(const ASN1Type *t, PerSeqOp *op)
{
    uint32_t f = asn1_type_flags(t);
    bool ext = f & ASN1_F_EXT;
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        op->leaf = PER_LEAF_SEQ;
        op->child = nullptr;
        return;
    case ASN1_NULL:
        op->leaf = PER_LEAF_NULL;
        return;
    case ASN1_BOOLEAN:
        op->leaf = PER_LEAF_BOOL;
        return;
    case ASN1_ENUMERATED: {
        int64_t nroot = t[1].v;
        if (nroot < 1 || nroot > 65536)
            return;
        op->b.lb = 0;
        op->b.range = (uint32_t)(nroot - 1);
        break;
    }
    case ASN1_INTEGER: {
        if ((f & ASN1_F_BIG) || !(f & ASN1_F_LB) || !(f & ASN1_F_UB))
            return;
        int64_t lb = t[1].v, ub = t[2].v;
        // ordered bounds of the 32-bit range (a non-negative lb then has a
        // non-negative ub, so signed and unsigned values agree): a value lies
        // within them exactly when its offset from lb is at most the range
        if (lb < INT32_MIN || ub > INT32_MAX || lb > ub)
            return;
        op->b.lb = (uint32_t)lb;
        op->b.range = (uint32_t)(ub - lb);
        break;
    }
    default:
        return;
    }
    uint32_t nbits = bit_count(op->b.range) + (ext ? 1 : 0);
    if (nbits > 32)
        return;
    op->leaf = PER_LEAF_RANGE;
    op->nbits = (uint8_t)nbits;
    op->ext = ext ? 1 : 0;
}

const PerSeqPlan *
per_seq_plan(const ASN1Type *t, PerSeqPlan **temp)
{
    *temp = nullptr;
    if (const PerSeqPlan *p = plan_table.find(t))
        return p;
    uint32_t n = asn1_seq_count(t);
    const ASN1Component *c = asn1_seq_components(t);
    uint32_t root = n;
    while (root > 0 && ((uint32_t)c[root - 1].flags.v & ASN1_C_EXT))
        root--;
    // Kept for the life of the process, like the descriptors it sums up:
    // the record, its root components, then the additions' flag offsets.
    size_t ops = sizeof(PerSeqPlan) + (size_t)(root ? root - 1 : 0) * sizeof(PerSeqOp);
    PerSeqPlan *p = static_cast<PerSeqPlan *>(tvk_mallocz(ops + (size_t)(n - root) * 4));
    if (!p)
        return nullptr;
    p->type = t;
    p->n = n;
    p->root = root;
    uint32_t *ext_aux = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(p) + ops);
    for (uint32_t i = root; i < n; i++)
        ext_aux[i - root] = (uint32_t)c[i].aux.v;
    p->ext_aux = ext_aux;
    for (uint32_t i = 0; i < root; i++) {
        PerSeqOp *op = &p->op[i];
        op->off = asn1_comp_offset(&c[i]);
        op->pres = (uint8_t)asn1_comp_presence(&c[i]);
        op->aux = op->pres == ASN1_C_OPTIONAL ? (uint32_t)c[i].aux.v : 0;
        op->index = i;
        op->type = asn1_comp_type(&c[i]);
        if (op->pres != ASN1_C_MANDATORY)
            p->nopt++;
        if (op->pres == ASN1_C_DEFAULT)
            p->defaults++;
        leaf_of(op->type, op);
    }
    PerSeqPlan *in = plan_table.insert(p);
    if (!in) {
        *temp = p; // no room: the caller's for one walk
        return p;
    }
    if (in != p)
        tvk_free(p); // another thread was first
    return in;
}

const PerSeqPlan *
per_seq_plan_child(const PerSeqOp *op, PerSeqPlan **temp)
{
    // the summaries are made writable (tvk_mallocz) and shared read-only;
    // only this pointer is set once
    std::atomic_ref<const PerSeqPlan *> child(const_cast<PerSeqOp *>(op)->child);
    const PerSeqPlan *p = child.load(std::memory_order_acquire);
    if (p) {
        *temp = nullptr;
        return p;
    }
    p = per_seq_plan(op->type, temp);
    if (p && !*temp)
        child.store(p, std::memory_order_release);
    return p;
}

void
per_seq_plan_free(PerSeqPlan *temp)
{
    tvk_free(temp);
}
