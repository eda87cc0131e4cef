"""The module's wire format, shared by the development agent and the test
suite's fake agent.

Every message the module sends is

    uint32 little-endian kind | 20 reserved zero bytes | compact JSON text

followed by a BEL byte (0x07) on the stream; a UDP datagram carries exactly
header + JSON. Answers are plain text, ending in BEL on the stream and one
bare datagram on UDP. The header's kind byte may itself be 7 (command
log), so a message's end is looked for only after the header.
"""
from __future__ import annotations

import json
import os
import struct
from typing import Any

AUDS_NAME = "\0/tmp/velkor-agent.socket"
# The same address as velkorprotect.agent_socket writes it: "@name" for an
# abstract name, "/path" for a socket file.
DEFAULT_SOCKET = "@" + AUDS_NAME[1:]
SOCKET_NAME_MAX = 107    # bytes: sun_path holds 108, one for the NUL or the leading zero
UDP_HOST, UDP_PORT = "127.0.0.1", 1721
BEL = b"\x07"
HEADER_SIZE = 24
RESERVED = bytes(20)
UDP_MAX = 65507          # largest payload of one IPv4 UDP datagram

KIND_ACTIVATION = 2
KIND_DEPOSIT = 3
KIND_REPORT = 4
KIND_COMMAND = 7
KIND_SIGNAL = 8
KIND_RASP = 9
KIND_DIRECT = 10

KIND_NAMES = {
    KIND_ACTIVATION: "activation",
    KIND_DEPOSIT: "deposit",
    KIND_REPORT: "report",
    KIND_COMMAND: "command",
    KIND_SIGNAL: "signal",
    KIND_RASP: "rasp",
    KIND_DIRECT: "direct",
}
KINDS_BY_NAME = {name: kind for kind, name in KIND_NAMES.items()}

# Verdicts in an answer's "action".
VERDICT_NONE, VERDICT_REPORT, VERDICT_BLOCK = 0, 1, 2


def kind_name(kind: int | None) -> str:
    return KIND_NAMES.get(kind, f"kind-{kind}")


def socket_address(name: str) -> str:
    """The AF_UNIX address of a stream socket named as in
    velkorprotect.agent_socket: "/path" is a socket file, "@name" the
    abstract name `name`. Raises ValueError, saying why, for anything else."""
    if not name.startswith(("/", "@")):
        raise ValueError(f"{name!r}: a socket is \"/path\" (a socket file) or \"@name\" (an abstract name)")
    rest = name if name.startswith("/") else name[1:]
    if not rest:
        raise ValueError(f"{name!r}: the abstract name after \"@\" is empty")
    if "\0" in rest:
        raise ValueError(f"{name!r}: a socket name holds no NUL byte")
    size = len(os.fsencode(rest))
    if size > SOCKET_NAME_MAX:
        raise ValueError(f"{name!r}: {size} bytes, longer than the {SOCKET_NAME_MAX} a socket address holds")
    return rest if name.startswith("/") else "\0" + rest


def to_bytes(data: bytes | str) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def frame(kind: int, text: Any, bel: bool = True, reserved: bytes = RESERVED) -> bytes:
    """A message the way the module sends it. `text` may be bytes, str, or
    a JSON-able dict/list (dumped compactly)."""
    if isinstance(text, (dict, list)):
        text = json.dumps(text, separators=(",", ":"))
    return struct.pack("<I", kind) + reserved + to_bytes(text) + (BEL if bel else b"")


def split_message(body: bytes) -> tuple[int | None, bytes, bytes]:
    """(kind, reserved bytes, JSON text) of a message without its BEL; the
    kind is None when fewer than 4 bytes arrived."""
    kind = struct.unpack_from("<I", body)[0] if len(body) >= 4 else None
    return kind, body[4:HEADER_SIZE], body[HEADER_SIZE:]


def next_message_end(buffer: bytes | bytearray, start: int = HEADER_SIZE) -> int:
    """Index of the BEL that ends the first message in a stream buffer, or
    -1; `start` (never before the header's end) skips what was scanned."""
    return buffer.find(BEL, max(start, HEADER_SIZE))


def answer_bytes(text: bytes | str, stream: bool) -> bytes:
    """An answer as it goes out: BEL-terminated on the stream."""
    return to_bytes(text) + (BEL if stream else b"")
