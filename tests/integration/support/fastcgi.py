"""A minimal FastCGI client, as a web server talks to PHP-FPM.

One request per connection: BEGIN_REQUEST (responder role, connection not
kept), the CGI variables as PARAMS, the body as STDIN, then STDOUT and
STDERR records until END_REQUEST. Standard library only.

    response = fastcgi_request("/tmp/x/fpm.sock", "/tmp/x/index.php", query="a=1")
    response.status, response.headers, response.body, response.stderr

Several requests can run at once from threads (`concurrent_requests`); each
has its own connection, so FPM hands them to different idle workers.
"""
from __future__ import annotations

import os
import socket
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Mapping, Sequence

from support.phprun import header_of, split_cgi_output

VERSION = 1
BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
RESPONDER = 1
REQUEST_ID = 1
MAX_CONTENT = 65535
PROTOCOL_STATUS = {0: "request complete", 1: "cannot multiplex", 2: "overloaded", 3: "unknown role"}


def record(kind: int, content: bytes = b"", request_id: int = REQUEST_ID) -> bytes:
    """One record, padded to a multiple of 8 bytes as servers usually do."""
    padding = -len(content) % 8
    return struct.pack(">BBHHBB", VERSION, kind, request_id, len(content), padding, 0) + content + bytes(padding)


def stream_records(kind: int, data: bytes) -> bytes:
    """`data` as records of `kind`, then the empty record that ends the stream."""
    out = [record(kind, data[i:i + MAX_CONTENT]) for i in range(0, len(data), MAX_CONTENT)]
    return b"".join(out) + record(kind)


def _length(n: int) -> bytes:
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def encode_params(params: Mapping[str, str]) -> bytes:
    out = bytearray()
    for name, value in params.items():
        key, val = name.encode(), str(value).encode()
        out += _length(len(key)) + _length(len(val)) + key + val
    return bytes(out)


@dataclass
class Response:
    """What FPM answered to one request."""
    params: dict[str, str]
    status: int | None = None
    headers: dict[str, str] = field(default_factory=dict)
    body: str = ""
    stdout: bytes = b""
    stderr: str = ""
    app_status: int | None = None
    protocol_status: int | None = None
    elapsed: float = 0.0
    error: str | None = None          # set when no complete answer came

    @property
    def complete(self) -> bool:
        return self.error is None and self.protocol_status == 0

    def header(self, name: str) -> str | None:
        return header_of(self.headers, name)

    def describe(self) -> str:
        uri = self.params.get("REQUEST_URI")
        return (f"FastCGI {self.params.get('REQUEST_METHOD')} {uri}: status {self.status}, "
                f"protocol {PROTOCOL_STATUS.get(self.protocol_status, self.protocol_status)}, "
                f"after {self.elapsed:.2f}s" + (f", error {self.error}" if self.error else "")
                + f"\n--- body ---\n{self.body[-4000:]}\n--- stderr ---\n{self.stderr[-4000:]}")

    def assert_ok(self) -> "Response":
        if not self.complete or self.status != 200:
            raise AssertionError("FastCGI request failed\n" + self.describe())
        return self


def request_params(script: str, method: str = "GET", query: str | Mapping = "",
                   uri: str | None = None, body: bytes = b"", content_type: str | None = None,
                   extra: Mapping[str, str | None] | None = None) -> dict[str, str]:
    """The CGI variables a web server sends for `script` (a path on disk)."""
    if not isinstance(query, str):
        query = urllib.parse.urlencode(query, doseq=True)
    name = "/" + os.path.basename(script)
    params = {
        "GATEWAY_INTERFACE": "FastCGI/1.0", "SCRIPT_FILENAME": os.path.abspath(script),
        "SCRIPT_NAME": name, "DOCUMENT_ROOT": os.path.dirname(os.path.abspath(script)),
        "REQUEST_METHOD": method, "QUERY_STRING": query,
        "REQUEST_URI": uri if uri is not None else name + (f"?{query}" if query else ""),
        "SERVER_NAME": "localhost", "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1",
        "SERVER_SOFTWARE": "velkor-tests", "HTTP_HOST": "localhost",
        "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": "40000",
        "CONTENT_LENGTH": str(len(body)),
    }
    if body or content_type:
        params["CONTENT_TYPE"] = content_type or "application/x-www-form-urlencoded"
    for key, value in (extra or {}).items():
        if value is None:
            params.pop(key, None)
        else:
            params[key] = str(value)
    return params


def _read_exact(sock: socket.socket, n: int, deadline: float) -> bytes:
    data = bytearray()
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no complete answer in time")
        sock.settimeout(left)
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)


def fastcgi_request(address: str, script: str, method: str = "GET", query: str | Mapping = "",
                    uri: str | None = None, body: bytes | str = b"", content_type: str | None = None,
                    extra: Mapping[str, str | None] | None = None, timeout: float = 20) -> Response:
    """One request to the FastCGI server on the Unix socket `address`.

    Never raises for a failed exchange: the Response's `error` says what
    went wrong (a timeout, a connection FPM closed early), so threads can
    hand every result back for the test to judge.
    """
    if isinstance(body, str):
        body = body.encode()
    params = request_params(script, method, query, uri, body, content_type, extra)
    response = Response(params)
    started = time.monotonic()
    deadline = started + timeout
    stdout, stderr = bytearray(), bytearray()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(address)
            begin = struct.pack(">HB5x", RESPONDER, 0)
            sock.sendall(record(BEGIN_REQUEST, begin) + stream_records(PARAMS, encode_params(params))
                         + stream_records(STDIN, body))
            while True:
                version, kind, _, length, padding, _ = struct.unpack(">BBHHBB", _read_exact(sock, 8, deadline))
                content = _read_exact(sock, length + padding, deadline)[:length]
                if kind == STDOUT:
                    stdout += content
                elif kind == STDERR:
                    stderr += content
                elif kind == END_REQUEST:
                    response.app_status, response.protocol_status = struct.unpack(">IB3x", content)
                    break
    except (OSError, struct.error) as e:
        response.error = repr(e)
    response.elapsed = time.monotonic() - started
    response.stdout = bytes(stdout)
    response.stderr = stderr.decode(errors="replace")
    response.headers, raw_body = split_cgi_output(response.stdout)
    response.body = raw_body.decode(errors="replace")
    if response.protocol_status == 0:
        status = response.header("Status")
        response.status = int(status.split()[0]) if status else 200
    return response


def concurrent_requests(address: str, requests: Sequence[Mapping], timeout: float = 20) -> list[Response]:
    """Sends every request at once, each from its own thread; `requests` are
    keyword arguments of fastcgi_request (without the address). Returns the
    responses in the order of `requests`."""
    results: list[Response | None] = [None] * len(requests)

    def run(i: int, kwargs: Mapping) -> None:
        results[i] = fastcgi_request(address, timeout=timeout, **kwargs)

    threads = [threading.Thread(target=run, args=(i, kw), daemon=True) for i, kw in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 5)
    for i, kwargs in enumerate(requests):
        if results[i] is None:
            results[i] = Response(request_params(kwargs["script"]), error="client thread did not finish")
    return results
