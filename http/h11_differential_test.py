#!/usr/bin/python3
"""The request parser against h11, an independent strict HTTP/1.1 parser.

Usage: h11_differential_test.py REQUEST_VERDICTS FUZZ_CORPUS_DIR

Both read the same client bytes; each reading is reduced to the requests
taken (method, target, whether the connection goes on) and how the bytes
ended: "refused", "body-failed", "incomplete" or "end". Where RFC 9112
leaves a server a choice, the two may differ, and each such choice is
recorded below with the bytes that show it; any other difference fails.
"""

import os
import re
import subprocess
import sys

import h11

HEADER_LIMIT = 1 << 20

AUTHORITY = re.compile(rb"(\[[0-9A-Fa-f:.vV]+\]|[A-Za-z0-9\-._~!$&'()*+,;=%]*)(:[0-9]*)?")


def invalid_host(data):
    for match in re.finditer(rb"\nhost:[ \t]*([^\r\n]*?)[ \t]*\r?\n", data, re.IGNORECASE):
        if not AUTHORITY.fullmatch(match.group(1)):
            return True
    return False


def pattern(expression, flags=0):
    compiled = re.compile(expression, flags)
    return lambda data: compiled.search(data) is not None


# Where the RFC lets a server choose, the choice made here, and how to tell
# bytes that meet it. h11's side of each is the other reading the RFC allows.
CHOICES = [
    ("a lone LF ends no line (RFC 9112 2.2: MAY accept it); refused at once",
     pattern(rb"(?<!\r)\n")),
    ("a folded field line (obs-fold) is refused, never unfolded (RFC 9112 5.2)",
     pattern(rb"\r\n[ \t]")),
    ("an HTTP/1.0 request may keep its connection with Connection: keep-alive",
     pattern(rb"HTTP/1\.0\r?\n(.|\n)*keep-alive", re.IGNORECASE)),
    ("a well-formed version other than 1.0 and 1.1 is 505, not read as 1.x",
     pattern(rb"HTTP/(?!1\.[01])[0-9]\.[0-9]")),
    ("the registered codings before a final chunked are taken, not 501",
     pattern(rb"transfer-encoding:[^\r\n]*(gzip|deflate|compress)|"
             rb"transfer-encoding:(.|\n)*transfer-encoding:", re.IGNORECASE)),
    ("an HTTP/1.0 request with a Transfer-Encoding is read as chunked, then closed",
     pattern(rb"HTTP/1\.0(.|\n)*transfer-encoding", re.IGNORECASE)),
    ("Transfer-Encoding with Content-Length is refused (RFC 9112 6.3 MAY), not read as chunked",
     pattern(rb"(transfer-encoding:(.|\n)*content-length:)|(content-length:(.|\n)*transfer-encoding:)",
             re.IGNORECASE)),
    ("Content-Length comes once: a repeated or listed value is refused (RFC 9110 8.6 MAY)",
     pattern(rb"content-length:(.|\n)*content-length:|content-length:[^\r\n]*,", re.IGNORECASE)),
    ("a Host value must be an authority (RFC 9112 3.2); h11 takes any field value",
     invalid_host),
    ("control characters in a field value are refused (not field-vchar); h11 takes them",
     pattern(rb"[\x01-\x08\x0b\x0c\x0e-\x1f\x7f]")),
    ("a chunk line is capped at 4 KiB and a dropped body at 256 KiB; h11 has no such caps",
     pattern(rb"transfer-encoding(.|\n)*(v{4096}|[^\r\n]{4096})|content-length: *[0-9]{6}", re.IGNORECASE)),
    ("blanks around a chunk extension's ';' and '=' are taken (BWS, RFC 9112 7.1.1)",
     pattern(rb"\r\n[0-9A-Fa-f]+[ \t]+;")),
    ("empty lines before a request line are skipped however many (RFC 9112 2.2)",
     pattern(rb"^(\r?\n)+|\r\n\r\n\r?\n")),
    ("the header counts against 1 MiB as received; h11 counts only what it has not parsed",
     lambda data: len(data) > HEADER_LIMIT),
]

# Framings, each with what this server makes of them. "agree" means h11
# reads them the same; otherwise the name of the choice that differs.
CASES = [
    (b"GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
     ["request GET /a keep", "request GET /b keep", "end"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
     ["request GET /a close"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
     ["request GET /a close"], "agree"),
    (b"GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", ["request GET /a close"], "agree"),
    (b"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
     ["request GET /a keep", "request GET /b close"], "HTTP/1.0"),
    (b"GET /a HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
     ["request GET /a close"], "agree"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
     ["request POST /a keep", "request GET /b keep", "end"], "agree"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3;x=\"q\\\"t\"\r\nabc\r\n0\r\nT: v\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
     ["request POST /a keep", "request GET /b keep", "end"], "agree"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
     ["request POST /a keep", "body-failed"], "agree"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     ["refused 400"], "with Content-Length"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     ["request POST /a keep", "end"], "codings"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", ["refused 501"], "agree"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
     ["refused 400"], "Content-Length"),
    (b"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", ["refused 400"], "agree"),
    (b"GET /a HTTP/1.1\r\n\r\n", ["refused 400"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", ["refused 400"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", ["refused 400"], "Host"),
    (b"GET /a HTTP/1.1\r\nHost: user@a\r\n\r\n", ["refused 400"], "Host"),
    (b"GET /a HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ["request GET /a keep", "end"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost : h\r\n\r\n", ["refused 400"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", ["refused 400"], "obs-fold"),
    (b"GET /a HTTP/1.1\nHost: h\n\n", ["refused 400"], "lone LF"),
    (b"GET /a\r\n\r\n", ["refused 400"], "agree"),
    (b"GET /a HTTP/2.0\r\nHost: h\r\n\r\n", ["refused 505"], "version"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nX: caf\xe9\r\n\r\n", ["request GET /a keep", "end"], "agree"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", ["refused 400"], "control characters"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\n", ["incomplete"], "agree"),
    (b"\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", ["request GET /a keep", "end"], "empty lines"),
    (b"GET /a HTTP/1.1\r\nHost: h\r\nX: " + b"v" * (HEADER_LIMIT + 1) + b"\r\n\r\n",
     ["refused 431"], "1 MiB"),
]


def h11_verdicts(data):
    """What h11, as a server, makes of the bytes, in the same terms."""
    conn = h11.Connection(h11.SERVER, max_incomplete_event_size=HEADER_LIMIT)
    conn.receive_data(data)
    conn.receive_data(b"")
    out = []
    in_request = False
    while True:
        try:
            event = conn.next_event()
        except h11.RemoteProtocolError as error:
            if "unexpectedly closed" in str(error) or "without sending complete" in str(error):
                out.append("incomplete")
            elif in_request:
                out.append("body-failed")
            else:
                out.append("refused")
            return out
        if isinstance(event, h11.Request):
            in_request = True
            keep = conn.their_state is not h11.MUST_CLOSE and h11._connection._keep_alive(event)
            out.append("request %s %s %s" % (event.method.decode("latin-1"),
                                             event.target.decode("latin-1"),
                                             "keep" if keep else "close"))
        elif isinstance(event, h11.EndOfMessage):
            in_request = False
            conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                return out
            conn.start_next_cycle()
        elif isinstance(event, h11.ConnectionClosed):
            out.append("end")
            return out
        elif event is h11.NEED_DATA:
            out.append("incomplete")
            return out


def our_verdicts(tool, data):
    done = subprocess.run([tool], input=data, stdout=subprocess.PIPE, check=True)
    return done.stdout.decode("latin-1").splitlines()


def comparable(verdicts):
    """Refusals compare without their status: h11 hints at fewer of them."""
    return ["refused" if line.startswith("refused") else line for line in verdicts]


def expanded(seed):
    """A fuzz seed's client bytes: its first byte chooses the reads, and
    0xFF N N stands for N * 16 bytes of 'v'."""
    data, i, out = seed[1:], 0, bytearray()
    while i < len(data):
        if data[i] == 0xFF and i + 2 < len(data):
            out += b"v" * (((data[i + 1] << 8) | data[i + 2]) * 16)
            i += 3
        else:
            out.append(data[i])
            i += 1
    return bytes(out[:HEADER_LIMIT + 65536])


def choice_for(data):
    return [name for name, meets in CHOICES if meets(data)]


def main():
    tool, corpus = sys.argv[1], sys.argv[2]
    failures = []
    for data, expected, agreement in CASES:
        ours = our_verdicts(tool, data)
        theirs = h11_verdicts(data)
        label = data[:60]
        if ours != expected:
            failures.append("%r: ours %r, expected %r" % (label, ours, expected))
        agree = comparable(ours) == comparable(theirs)
        if agreement == "agree" and not agree:
            failures.append("%r: h11 %r, ours %r" % (label, theirs, ours))
        if agreement != "agree":
            if agree:
                failures.append("%r: expected h11 to differ (%s), it agrees" % (label, agreement))
            elif not any(agreement.lower() in name.lower() for name in choice_for(data)):
                failures.append("%r: differs by no recorded choice matching %r" % (label, agreement))
    compared = differing = 0
    for name in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, name), "rb") as seed:
            data = expanded(seed.read())
        compared += 1
        ours, theirs = our_verdicts(tool, data), h11_verdicts(data)
        if comparable(ours) == comparable(theirs):
            continue
        differing += 1
        if not choice_for(data):
            failures.append("corpus %s: h11 %r, ours %r, and no recorded choice explains it"
                            % (name, theirs, ours))
    print("%d framings and %d corpus inputs compared; %d corpus inputs differ by a recorded choice"
          % (len(CASES), compared, differing))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
