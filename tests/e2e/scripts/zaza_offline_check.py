#!/usr/bin/env python3
"""Checks a guard's capability token and a session's receipts offline, with the published key
set and the openssl command alone (nothing of corvd).

usage: zaza_offline_check.py JWKS_FILE TOKEN_FILE RECEIPTS_FILE

The token's ES256 signature (r||s) and every receipt's signature ("ES256:" + base64url DER over
the receipt's signable JSON) must verify with the key set's key, and the receipts must form one
chain from "sha256:SESSION_START", each linking the SHA-256 of its predecessor's signature.
Prints "ok: ..." and exits 0, or prints the failure and exits 1.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

SPKI_P256_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
SIGNABLE = ["receipt_id", "session_id", "prev_hash", "timestamp", "caller", "caller_accountability_tier",
            "agent_depth", "tool", "arguments_hash", "decision", "decided_by", "decided_at", "approval_token_id"]


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def der_int(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + bytes([len(b)]) + b


def rs_to_der(rs):
    body = der_int(rs[:32]) + der_int(rs[32:])
    return b"\x30" + bytes([len(body)]) + body


def go_json(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def verify(pub_pem, data, der_sig, what):
    with tempfile.TemporaryDirectory() as d:
        msg, sig = os.path.join(d, "msg"), os.path.join(d, "sig")
        open(msg, "wb").write(data)
        open(sig, "wb").write(der_sig)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub_pem, "-signature", sig, msg],
                           capture_output=True, text=True)
        if r.returncode != 0 or "Verified OK" not in r.stdout:
            sys.exit("fail: %s: %s%s" % (what, r.stdout, r.stderr))


def main():
    jwks, token, receipts = (json.load(open(sys.argv[1])), open(sys.argv[2]).read().strip(),
                             json.load(open(sys.argv[3])))
    key = jwks["keys"][0]
    if key.get("kty") != "EC" or key.get("crv") != "P-256" or key.get("alg") != "ES256":
        sys.exit("fail: the key set's key is not an ES256 P-256 key")
    spki = SPKI_P256_PREFIX + b"\x04" + b64url(key["x"]) + b64url(key["y"])
    with tempfile.TemporaryDirectory() as d:
        der, pem = os.path.join(d, "pub.der"), os.path.join(d, "pub.pem")
        open(der, "wb").write(spki)
        subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem], check=True)
        if hashlib.sha256(spki).hexdigest()[:16] != key["kid"]:
            sys.exit("fail: kid is not the key's")

        head, payload, sig = token.split(".")
        if b64url(head) != b'{"alg":"ES256","typ":"JWT"}':
            sys.exit("fail: token header %r" % b64url(head))
        verify(pem, (head + "." + payload).encode(), rs_to_der(b64url(sig)), "capability token")
        session = json.loads(b64url(payload))["jti"]

        by_prev = {}
        for r in receipts:
            if r["session_id"] != session:
                sys.exit("fail: receipt %s of another session" % r["receipt_id"])
            signable = {k: r[k] for k in SIGNABLE if k in r and not (k == "decided_by" and r[k] == "")}
            if not r["signature"].startswith("ES256:"):
                sys.exit("fail: signature form of %s" % r["receipt_id"])
            verify(pem, go_json(signable).encode(), b64url(r["signature"][6:]), "receipt " + r["receipt_id"])
            by_prev.setdefault(r["prev_hash"], []).append(r)
        link, seen = "sha256:SESSION_START", 0
        while link in by_prev:
            if len(by_prev[link]) != 1:
                sys.exit("fail: the chain forks at %s" % link)
            r = by_prev.pop(link)[0]
            seen += 1
            link = "sha256:" + hashlib.sha256(r["signature"].encode()).hexdigest()
        if seen != len(receipts):
            sys.exit("fail: %d of %d receipts on the chain" % (seen, len(receipts)))
    print("ok: token and %d receipts verified, one chain" % len(receipts))


if __name__ == "__main__":
    main()
