/*
 * Keeps an ordered set of uniquely named properties with zero or more values apiece, in memory
 * that the context owns. Both prop_request and prop_set look a name up before adding it, so the
 * order is that of first mention. Values are copied in by prop_set, and prop_get lays them out as
 * null-ended arrays for C callers. std::bad_alloc is caught inside the extern "C" functions, so it
 * does not reach a C caller.
 */
#include "propctx.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {
struct prop_value {
    char *bytes;  // malloc'd, NUL-terminated
    unsigned len;
};
struct prop_entry {
    std::string name;
    std::vector<prop_value> values;
    // Views rebuilt by prop_get.
    std::vector<const char *> value_ptrs;
    std::vector<unsigned> sizes;
};

void wipe_value(prop_value &v) {
    // The terminator is wiped too. Call this once per value: bytes becomes null while len stays as
    // it was.
    explicit_bzero(v.bytes, v.len + 1);
    free(v.bytes);
    v.bytes = nullptr;
}
}  // namespace

struct mechkit_propset {
    std::vector<prop_entry> entries;
    std::vector<mechkit_prop> view;
};

namespace {
prop_entry *find(mechkit_propset *ctx, const char *name) {
    for (prop_entry &e : ctx->entries)
        if (e.name == name) return &e;
    return nullptr;
}
}  // namespace

bool mechkit_prop_has(mechkit_propset *ctx, const char *name) {
    return ctx && name && find(ctx, name);
}

extern "C" mechkit_propset *prop_new(unsigned estimate) {
    auto *ctx = new (std::nothrow) mechkit_propset;
    if (ctx && estimate) {
        try {
            // The estimate is only a hint: 1000 reserves 64 entries, and if the reservation fails
            // the context still grows on demand.
            ctx->entries.reserve(estimate < 64 ? estimate : 64);
        } catch (const std::bad_alloc &) {
        }
    }
    return ctx;
}

extern "C" int prop_request(mechkit_propset *ctx, const char **names) {
    if (!ctx || !names) return MECHKIT_BAD_ARGUMENT;
    try {
        for (const char **n = names; *n; ++n) {
            if (!**n) return MECHKIT_BAD_ARGUMENT;
            if (!find(ctx, *n)) ctx->entries.push_back(prop_entry{*n, {}, {}, {}});
        }
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_OK;
}

extern "C" int prop_set(mechkit_propset *ctx, const char *name, const char *value, int vallen) {
    if (!ctx || !name || !*name || vallen < 0) return MECHKIT_BAD_ARGUMENT;
    try {
        prop_entry *e = find(ctx, name);
        if (!e) {
            ctx->entries.push_back(prop_entry{name, {}, {}, {}});
            e = &ctx->entries.back();
        }
        // A null value drops the values but keeps the name, so prop_get still lists the property,
        // with a count of 0.
        if (!value) {
            for (prop_value &v : e->values) wipe_value(v);
            e->values.clear();
            return MECHKIT_OK;
        }
        // Length 0 means a C string: "abc" with 0 stores 3 bytes. Data with embedded NULs needs
        // its length given.
        size_t len = vallen ? static_cast<size_t>(vallen) : strlen(value);
        if (len > 0x7fffffffu) return MECHKIT_BAD_ARGUMENT;
        char *copy = static_cast<char *>(malloc(len + 1));
        if (!copy) return MECHKIT_NO_MEMORY;
        memcpy(copy, value, len);
        copy[len] = '\0';
        try {
            e->values.push_back(prop_value{copy, static_cast<unsigned>(len)});
        } catch (const std::bad_alloc &) {
            // prop_value has no destructor, so a copy that did not get into the vector must be
            // wiped and freed here before the outer handler reports MECHKIT_NO_MEMORY.
            prop_value v{copy, static_cast<unsigned>(len)};
            wipe_value(v);
            throw;
        }
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_OK;
}

extern "C" const mechkit_prop *prop_get(mechkit_propset *ctx) {
    if (!ctx) return nullptr;
    try {
        ctx->view.clear();
        for (prop_entry &e : ctx->entries) {
            e.value_ptrs.clear();
            e.sizes.clear();
            for (const prop_value &v : e.values) {
                e.value_ptrs.push_back(v.bytes);
                e.sizes.push_back(v.len);
            }
            e.value_ptrs.push_back(nullptr);
            // The data pointers are taken only once this entry's arrays are full, since a later
            // push_back could move them. The next prop_get rebuilds them.
            ctx->view.push_back(mechkit_prop{e.name.c_str(), e.value_ptrs.data(), e.sizes.data(),
                                             static_cast<unsigned>(e.values.size())});
        }
        ctx->view.push_back(mechkit_prop{nullptr, nullptr, nullptr, 0});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return ctx->view.data();
}

extern "C" void prop_dispose(mechkit_propset **pctx) {
    if (!pctx || !*pctx) return;
    for (prop_entry &e : (*pctx)->entries)
        for (prop_value &v : e.values) wipe_value(v);
    delete *pctx;
    *pctx = nullptr;
}
