#!/usr/bin/env python3
"""Writes the "PKCS#11 beside SoftHSM2" sections of bench/RESULTS.md from
bench_p11's JSON report, keeping the other sections as they are.  Start-up
(load, initialise, finalise, unload) has a section of its own: a report that
holds only its cases (`scripts/bench-p11.sh --benchmark_filter=LoadInit`)
rewrites that section alone, and a report with none of them leaves it be.

Usage: bench/results_p11.py REPORT.json LOAD_BEFORE LOAD_AFTER RESULTS.md
(scripts/bench-p11.sh runs the benchmark and this script.)
"""
import json
import sys

from results import machine, NEWS  # the same machine line and news conditions as the Slot table
from results_section import provenance, write_section

HEADER = "## PKCS#11 beside SoftHSM2"
START_HEADER = "## PKCS#11 start-up beside SoftHSM2"
KEYS_HEADER = "## PKCS#11 with many keys, a login for each"

# Case -> (what the row measures, the target on ours' speed / SoftHSM2's speed).
START_CASES = [
    ("LoadInitFinalize", "`dlopen`, `C_Initialize`, `C_Finalize`, `dlclose` (no virtual bus: no token)", 0.5),
    ("LoadInitFinalizeWithToken", "`dlopen`, `C_Initialize`, `C_Finalize`, `dlclose` (token plugged in)", 0.5),
    ("LoadInitTokenInfoFinalize", "`dlopen`, `C_Initialize`, `C_GetSlotList`, `C_GetTokenInfo`, `C_Finalize`, `dlclose` "
     "(token plugged in)", None),
]
def with_news(case, label, target):
    """A case's rows under each news condition."""
    return [(case + suffix, f"{label}; {what}", target) for suffix, what in NEWS]


CASES = [
    ("OpenCloseSession", "`C_OpenSession` + `C_CloseSession`", 1.0),
    # The calls that need no card: at or above SoftHSM2's speed, whatever
    # the other users of the machine leave in the news directory.
    *with_news("GetTokenInfo", "`C_GetTokenInfo`", 1.0),
    ("GetSlotInfo", "`C_GetSlotInfo` in a tight loop (ours looks at the bus once a second)", 1.0),
    *with_news("GetSessionInfo", "`C_GetSessionInfo`", 1.0),
    ("LoginLogout", "`C_Login` (user) + `C_Logout`", None),
    ("CreateDestroySessionObject", "`C_CreateObject` + `C_DestroyObject`, session data object", 1.0),
    ("FindSessionObject", "Find one session object among 100 (`CKA_TOKEN` false, label)", 1.0),
    ("ReadSessionObject", "`C_GetAttributeValue`, session object (64-byte value, label)", 1.0),
    *with_news("FindTokenKeys", "Find the token's private keys (`CKA_CLASS` only), repeated on an unchanged token",
               1.0),
    # A short digest is the provider's own cost: at or above SoftHSM2's speed.
    ("DigestSha256_64", "SHA-256 `C_DigestInit` + `C_Digest`, 64 bytes", 1.0),
    ("DigestSha256_64K", "SHA-256 `C_DigestInit` + `C_Digest`, 64 KiB", 0.9),
    ("HmacSha1_64K", "SHA-1 HMAC `C_SignInit` + `C_Sign`, 64 KiB", 0.9),
    ("Aes128Cbc_64K", "AES-128-CBC `C_EncryptInit` + `C_Encrypt`, 64 KiB", None),
    ("GenerateRandom32", "`C_GenerateRandom`, 32 bytes", None),
    ("SignRsa2048Sha256", "`C_SignInit` + `C_Sign`, SHA256-RSA-PKCS, RSA-2048", None),
    ("SignSm2", "`C_SignInit` + `C_Sign`, SM2 (ours only)", None),
    ("FindTokenData1", "Find the token's data objects, 1 on the token (a process's first search)", None),
    ("FindTokenData50", "The same, 50 data objects", None),
    ("FindTokenData200", "The same, 200 data objects", None),
    ("FindTokenDataAgain200", "The same search over 200 data objects repeated, nothing changed", None),
    ("DigestSha256_1M", "SHA-256 `C_DigestInit` + `C_Digest`, 1 MiB", None),
    ("SignRsa2048Sha256_1M", "`C_SignInit` + `C_Sign`, SHA256-RSA-PKCS, RSA-2048, 1 MiB", None),
]


# The digests beside OpenSSL itself (EVP_Digest on the same data): case ->
# (what the row measures, the target on OpenSSL's time / ours).  A long
# message is all hashing, by the same code: within a tenth of OpenSSL's
# time.  A short one shows what a PKCS#11 call costs around it.
OPENSSL_CASES = [
    ("DigestSha256_64", "SHA-256 of 64 bytes: `C_DigestInit` + `C_Digest` (ours), `EVP_Digest` (OpenSSL)", None),
    ("DigestSha256_64K", "SHA-256 of 64 KiB: `C_DigestInit` + `C_Digest` (ours), `EVP_Digest` (OpenSSL)", 0.9),
]
# Ours (µs) on the tree before a digest took only the process's own lock
# (commit d54d171: the token's lock and a look at the news at each call, 6
# system calls a digest; this benchmark, 2026-12-17, load average near 9).
DIGEST_BEFORE = {"DigestSha256_64": 12.2, "DigestSha256_64K": 57.9}

# The Keys cases: RSA-1024 pairs on the token, and the clients that look
# them up (case prefix -> what its row shows).
KEY_COUNTS = [10, 100, 130, 300]
KEY_CLIENTS = [
    ("KeysPerKeyLogins", "a session, a login, a search and a close for each key (in the benchmark's process)"),
    ("KeysP11tool", "`p11tool --list-privkeys --login` (a process)"),
    ("KeysPkcs11Tool", "`pkcs11-tool --login -O` (a process)"),
]
# Ours within three times SoftHSM2's wall time, with the same pairs: every
# card command of ours crosses the virtual bus to vtoken (about 0.3 ms with
# no simulated latency), where SoftHSM2 reads files; reading the token
# again at each login, as before, took 20 to 40 times SoftHSM2's at 130
# pairs.
KEYS_TARGET = 0.33
# Card commands of the same cases on the tree before the copies of the
# objects survived logins and the containers past 128 (commit b158297: its
# library under this benchmark, 2026-12-16).  At 300 pairs p11tool took 5.7
# minutes with no simulated latency; the in-process pattern, the same again,
# was not run.
KEYS_BEFORE = {
    "KeysPerKeyLogins10": 317, "KeysP11tool10": 321, "KeysPkcs11Tool10": 87,
    "KeysPerKeyLogins100": 22420, "KeysP11tool100": 22424, "KeysPkcs11Tool100": 756,
    "KeysPerKeyLogins130": 190084, "KeysP11tool130": 190088, "KeysPkcs11Tool130": 2538,
    "KeysP11tool300": 1007150, "KeysPkcs11Tool300": 5843,
}


def load(path):
    with open(path) as f:
        report = json.load(f)
    rows = {}  # (module, case, latency) -> entry
    repeated = any("aggregate_name" in b for b in report["benchmarks"])
    for b in report["benchmarks"]:
        if repeated and b.get("aggregate_name") not in (None, "median"):
            continue
        if repeated and "aggregate_name" not in b and not b.get("error_occurred"):
            continue
        module, case, latency = b.get("run_name", b["name"]).split("/")[:3]
        rows[(module, case, int(latency))] = b
    return report, rows


def us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def ok(b):
    return b is not None and not b.get("error_occurred")


def cell_time(b):
    if b is None:
        return "-"
    if b.get("error_occurred"):
        return (b.get("error_message") or "failed").replace("|", "/")
    # Below a microsecond a tenth says too little.
    return f"{us(b):,.2f}" if us(b) < 1 else f"{us(b):,.1f}"


def ratio_and_target(ours, peer, target):
    """The speed ratio of a peer's time to ours, and the target it meets or misses."""
    ratio = f"{us(peer) / us(ours):.2f}" if ok(ours) and ok(peer) else "-"
    met = ""
    if target is not None and ratio != "-":
        met = " (met)" if float(ratio) >= target else " (missed)"
    return ratio, (f"≥ {target:g}{met}" if target is not None else "-")


def table(cases, rows):
    out = ["| Operation | ours, µs/op | SoftHSM2, µs/op | speed ratio | target | card commands | USB transfers "
           "| ours at 2 ms/transfer, ms/op | transfers x 2 ms | ratio to the wire |",
           "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for case, label, target in cases:
        ours, soft = rows.get(("ours", case, 0)), rows.get(("softhsm", case, 0))
        slow = rows.get(("ours", case, 2000))
        if ours is None and soft is None:
            continue
        ratio, tgt = ratio_and_target(ours, soft, target)
        cmds = f"{ours['commands']:g}" if ok(ours) and "commands" in ours else "-"
        xfers = f"{ours['transfers']:g}" if ok(ours) and "transfers" in ours else "-"
        at2, wire, wr = "-", "-", "-"
        if ok(slow):
            at2 = f"{us(slow) / 1000:.2f}"
            w = slow["transfers"] * 2.0
            wire = f"{w:g}"
            wr = f"{us(slow) / 1000 / w:.2f}" if w > 0 else "-"
        elif slow is not None:
            at2 = cell_time(slow)
        out.append(f"| {label} | {cell_time(ours)} | {cell_time(soft)} | {ratio} | {tgt} | {cmds} | {xfers} "
                   f"| {at2} | {wire} | {wr} |")
    return out


def openssl_table(rows):
    """Our digests beside OpenSSL's; None without OpenSSL's rows."""
    if not any(("openssl", c, 0) in rows for c, _, _ in OPENSSL_CASES):
        return None
    out = ["| Operation | ours, µs/op | OpenSSL, µs/op | speed ratio | target |",
           "| --- | ---: | ---: | ---: | ---: |"]
    for case, label, target in OPENSSL_CASES:
        ours, peer = rows.get(("ours", case, 0)), rows.get(("openssl", case, 0))
        if ours is None and peer is None:
            continue
        ratio, tgt = ratio_and_target(ours, peer, target)
        out.append(f"| {label} | {cell_time(ours)} | {cell_time(peer)} | {ratio} | {tgt} |")
    return out


def has(cases, rows):
    return any((m, c, 0) in rows for c, _, _ in cases for m in ("ours", "softhsm"))


def keys_section(rows):
    """The many-keys table and what this run shows of it; None without its cases."""
    if not any(("ours", c + str(n), 0) in rows for c, _ in KEY_CLIENTS for n in KEY_COUNTS):
        return None
    out = ["| RSA-1024 pairs | client | ours, ms | SoftHSM2, ms | speed ratio | target | card commands "
           "| card commands per pair | before: card commands |",
           "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for n in KEY_COUNTS:
        for case, label in KEY_CLIENTS:
            name = case + str(n)
            ours, soft = rows.get(("ours", name, 0)), rows.get(("softhsm", name, 0))
            if ours is None and soft is None:
                continue
            ratio, tgt = ratio_and_target(ours, soft, KEYS_TARGET)
            cmds, per = "-", "-"
            if ok(ours) and "commands" in ours:
                cmds = f"{ours['commands']:,.0f}"
                if "listing_commands" in ours:
                    cmds += f" ({ours['listing_commands']:,.0f} + {n} x {ours['per_key_commands']:g})"
                per = f"{ours['commands'] / n:.1f}"
            before = KEYS_BEFORE.get(name)
            ms = lambda b: f"{us(b) / 1000:,.0f}" if ok(b) else cell_time(b)
            out.append(f"| {n} | {label} | {ms(ours)} | {ms(soft)} | {ratio} | {tgt} | {cmds} "
                       f"| {per} | {f'{before:,}' if before else '-'} |")
    out.append("")
    # What follows is computed from this run, never written by hand.
    listing = [(n, rows.get(("ours", f"KeysPerKeyLogins{n}", 0))) for n in KEY_COUNTS]
    listing = [(n, b) for n, b in listing if ok(b) and "listing_commands" in b]
    if listing:
        each = ", ".join(f"{b['listing_commands'] / n:.2f} at {n}" for n, b in listing)
        logins = sorted({b["per_key_commands"] for _, b in listing})
        spread = max(b["listing_commands"] / n for n, b in listing) / min(b["listing_commands"] / n for n, b in listing)
        out.append(f"- Card commands grow linearly with the pairs: the listing (the token read once, with the first "
                   f"login) costs {each} commands per pair (largest over smallest {spread:.2f}), and each key's "
                   f"session, login, search and close {' or '.join(f'{x:g}' for x in logins)} (the login's own "
                   f"commands) at every count: no step at 128.")
    slow = rows.get(("ours", "KeysPerKeyLogins130", 2000))
    if ok(slow):
        wire = slow["transfers"] * 2.0 / 1000
        out.append(f"- At 2 ms per USB transfer the 130-pair pattern takes {us(slow) / 1e6:.1f} s ({slow['transfers']:,.0f} "
                   f"transfers x 2 ms = {wire:.1f} s); before, its {KEYS_BEFORE['KeysPerKeyLogins130']:,} commands "
                   f"moved about 594,000 transfers, some 20 minutes at that rate.")
    return out


def main():
    report, rows = load(sys.argv[1])
    before, after, results = sys.argv[2], sys.argv[3], sys.argv[4]
    cpu, cores, osname = machine()
    date = report.get("context", {}).get("date", "")[:10]
    head = [f"Generated by `scripts/bench-p11.sh` (Release build, `bench/bench_p11`, median of the repetitions) "
            f"on {date}. Machine: {cpu}, {cores} cores, {osname}.", ""]
    head += provenance(before, after)
    head.append("")
    if has(START_CASES, rows):
        out = list(head)
        out.append("Each module is loaded with `dlopen` (`RTLD_NOW`), initialised, finalised and unloaded with "
                   "`dlclose`, round after round in one process, the two modules case by case: `libtokenp11.so` "
                   "with no virtual bus in its settings (its libusb back end would start at the first call that needs "
                   "the slots) or against a private "
                   "`vtoken` with one HID token, SoftHSM2 2.6 (`libsofthsm2.so`) with its own `SOFTHSM2_CONF` and "
                   "one token. One round of each runs untimed first. \"speed ratio\" is SoftHSM2's time divided by "
                   "ours; card commands and USB transfers per round come from `vtoken`'s counters.")
        out.append("")
        out += table(START_CASES, rows)
        out.append("")
        write_section(results, START_HEADER, [""] + out)
    keys = keys_section(rows)
    if keys:
        out = list(head)
        out.append("Each module has a token of its own holding the RSA-1024 pairs, made with `C_GenerateKeyPair` "
                   "(label and CKA_ID `key-<n>`), topped up from 10 to 300 as the cases go: `libtokenp11.so` on a "
                   "private `vtoken` (HID token, no simulated latency unless said), SoftHSM2 2.6. The in-process "
                   "pattern is what GnuTLS's p11tool and every GnuTLS program that looks a key up by URL do, and "
                   "OpenSSL's provider and engine and NSS alike: it starts the library (untimed), lists the private "
                   "keys, then looks each up by its CKA_ID, each step in a session of its own with the user's login "
                   "and a read of the keys' label and type; closing the last session ends the login. The two "
                   "programs run as processes against the module, this process holding no session. \"speed ratio\" "
                   "is SoftHSM2's wall time divided by ours; card commands (GET RESPONSE counted) come from "
                   "`vtoken`'s counters.")
        out.append("")
        out += keys
        write_section(results, KEYS_HEADER, [""] + out)
    if not has(CASES, rows):
        return
    out = list(head)
    out.append("Both modules are loaded with `dlopen` in one process and timed case by case on the same calls: "
               "`libtokenp11.so` against a private `vtoken` (HID token, no simulated latency unless said), "
               "SoftHSM2 2.6 (`libsofthsm2.so`) against a token made by `softhsm2-util` in a private directory "
               "with its own `SOFTHSM2_CONF`. Both sign with the same RSA-2048 key, made by OpenSSL and imported "
               "with `C_CreateObject` as a token object. \"speed ratio\" is SoftHSM2's time divided by ours "
               "(above 1: ours is faster); card commands and USB transfers per operation come from `vtoken`'s "
               "counters. A first search follows a fresh `C_Initialize`, a session and a login (untimed, "
               "not counted), which starts ours with nothing kept of the token; a repeated one follows nothing. "
               "Start-up and many keys have sections of their own.")
    out.append("")
    out.append("News between users: ours runs with a news directory of its own (`news.dir`, root's and sticky). "
               "With no other user's news it holds only this user's own file; with 10 other users' news files, "
               "children of the benchmark under uids 54321 to 54330 each left the token's news through the "
               "library's own announcement before the rows ran; a busy news directory holds 300 unrelated files "
               "and a thread of the benchmark makes one more and removes the one before every 50 ms for the whole "
               "row, as other programs do in `/dev/shm`. The files of a quiet condition are made (and those of the "
               "condition before removed) 2 s before its rows, and each of these rows begins with one call "
               "untimed, which takes the news the change of condition made. SoftHSM2 has no news: its rows are the "
               "same call under the same load.")
    out.append("")
    out += table(CASES, rows)
    out.append("")
    beside = openssl_table(rows)
    if beside:
        out.append("The digests beside OpenSSL itself, in the same run: `EVP_Digest` of the same data with SHA-256 "
                   "fetched once, as a program that hashes without a PKCS#11 module does. \"speed ratio\" is "
                   "OpenSSL's time divided by ours.")
        out.append("")
        out += beside
        out.append("")
        now = [(c, rows.get(("ours", c, 0))) for c in DIGEST_BEFORE]
        if all(ok(b) for _, b in now):
            each = "; ".join(f"{label}, {DIGEST_BEFORE[c]:g} µs then, {cell_time(b)} µs now"
                             for (c, b), label in zip(now, ("64 bytes", "64 KiB")))
            out.append(f"- Before a digest took only the process's own lock (it took the token's and looked at "
                       f"the news, 6 system calls a digest; now none): {each}.")
    # What follows is computed from this run, never written by hand.
    sign1m, digest1m, sign = (rows.get(("ours", c, 0)) for c in ("SignRsa2048Sha256_1M", "DigestSha256_1M",
                                                                 "SignRsa2048Sha256"))
    if ok(sign1m) and ok(digest1m) and ok(sign):
        budget = 1.5 * us(digest1m) + us(sign)
        out.append(f"- 1 MiB signature: {us(sign1m):,.0f} µs against 1.5 x the digest's {us(digest1m):,.0f} µs plus "
                   f"the short signature's {us(sign):,.0f} µs = {budget:,.0f} µs "
                   f"({'met' if us(sign1m) <= budget else 'missed'}).")
    out.append("")
    write_section(results, HEADER, [""] + out)


if __name__ == "__main__":
    main()
