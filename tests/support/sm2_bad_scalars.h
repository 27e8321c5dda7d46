// SM2 private values that are no key: 0, n - 1 (1 + d is not invertible, so
// no signature exists), n, n + 1 and 2^256 - 1 (above n: they act as d mod
// n).  Each comes with the point its value gives modulo n (the generator
// where that is the point at infinity), so that a check of the point alone
// lets n - 1, n + 1 and 2^256 - 1 through and only the range refuses them.
// Computed with OpenSSL, not the project's crypto.
#pragma once
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

namespace sm2test {

struct BadScalar {
    std::string what;
    std::vector<unsigned char> d, x, y;  // 32 bytes each
};

inline std::vector<BadScalar> BadScalars()
{
    std::vector<BadScalar> rows;
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* d = BN_new();
    BIGNUM* reduced = BN_new();
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
    if (g && ctx && d && reduced && x && y && p) {
        const BIGNUM* n = EC_GROUP_get0_order(g);
        auto add = [&](const char* what) {
            BadScalar r{what, std::vector<unsigned char>(32), std::vector<unsigned char>(32),
                        std::vector<unsigned char>(32)};
            if (BN_bn2binpad(d, r.d.data(), 32) != 32 || !BN_nnmod(reduced, d, n, ctx)) return;
            const bool infinity = BN_is_zero(reduced);
            if (!EC_POINT_mul(g, p, infinity ? BN_value_one() : reduced, nullptr, nullptr, ctx) ||
                !EC_POINT_get_affine_coordinates(g, p, x, y, ctx) || BN_bn2binpad(x, r.x.data(), 32) != 32 ||
                BN_bn2binpad(y, r.y.data(), 32) != 32)
                return;
            rows.push_back(std::move(r));
        };
        BN_zero(d);
        add("0");
        BN_copy(d, n);
        BN_sub_word(d, 1);
        add("n - 1");
        BN_copy(d, n);
        add("n");
        BN_add_word(d, 1);
        add("n + 1");
        BN_zero(d);
        BN_set_bit(d, 256);
        BN_sub_word(d, 1);
        add("2^256 - 1");
    }
    EC_POINT_free(p);
    BN_free(x);
    BN_free(y);
    BN_free(reduced);
    BN_free(d);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
    return rows;
}

// The largest private value there is, n - 2, with its point: the edge that
// must still be taken.
inline BadScalar LargestScalar()
{
    BadScalar r{"n - 2", std::vector<unsigned char>(32), std::vector<unsigned char>(32),
                std::vector<unsigned char>(32)};
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *d = BN_new(), *x = BN_new(), *y = BN_new();
    EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
    if (g && d && x && y && p && BN_copy(d, EC_GROUP_get0_order(g)) && BN_sub_word(d, 2) &&
        EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr) && EC_POINT_get_affine_coordinates(g, p, x, y, nullptr)) {
        BN_bn2binpad(d, r.d.data(), 32);
        BN_bn2binpad(x, r.x.data(), 32);
        BN_bn2binpad(y, r.y.data(), 32);
    }
    EC_POINT_free(p);
    BN_free(x);
    BN_free(y);
    BN_free(d);
    EC_GROUP_free(g);
    return r;
}

}  // namespace sm2test
