"""What a browser does: WordPress driven over HTTP through nginx, with cookies,
the nonces its forms carry, and the flow of a site's first day (install,
log in, add a user, upload an image, look around, run cron).

Redirects are not followed by themselves: each step records the status the
server gave, and the flow follows a redirect only where a browser's next
request is a step of its own.
"""
from __future__ import annotations

import http.cookiejar
import io
import json
import re
import struct
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zlib
from dataclasses import dataclass, field

from services import HOST

BASE = f"http://{HOST}"

ADMIN = {"login": "scenario_admin", "email": "admin@scenario.invalid",
         # Letters and digits only: JSON and form encodings leave such a
         # password as it is, so a search for its bytes finds every copy.
         "password": "Kq7vWm2xRt9LpZ4nHs8b"}
EDITOR = {"login": "scenario_editor", "email": "editor@scenario.invalid", "password": "Bn5cYu3eFj8gTr6wQa2d"}
IMAGE_NAME = "scenario-image.png"


@dataclass
class Step:
    name: str
    method: str
    path: str
    status: int
    body: str
    seconds: float
    headers: dict = field(default_factory=dict)
    raw: bytes = b""


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def png(width: int = 640, height: int = 480) -> bytes:
    """A gradient picture, large enough for WordPress to make its smaller
    sizes of it; the same bytes on every run."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 255) // width, (y * 255) // height, ((x + y) * 3) & 0xFF))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + \
        chunk(b"IEND", b"")


def multipart(fields: dict, files: dict) -> tuple[bytes, str]:
    boundary = "----scenario" + uuid.uuid4().hex
    out = io.BytesIO()
    for name, value in fields.items():
        out.write(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n".encode())
    for name, (filename, content_type, data) in files.items():
        out.write(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                  f"Content-Type: {content_type}\r\n\r\n".encode())
        out.write(data + b"\r\n")
    out.write(f"--{boundary}--\r\n".encode())
    return out.getvalue(), f"multipart/form-data; boundary={boundary}"


class Browser:
    def __init__(self):
        self.cookies = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.cookies), _NoRedirect)
        self.steps: list[Step] = []

    def request(self, name: str, path: str, data: dict | None = None, body: bytes | None = None,
                content_type: str | None = None, record: bool = True) -> Step:
        headers = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) velkorprotect-scenario",
                   "Accept-Language": "en"}
        if data is not None:
            body = urllib.parse.urlencode(data).encode()
            content_type = "application/x-www-form-urlencoded"
        if content_type:
            headers["Content-Type"] = content_type
        req = urllib.request.Request(BASE + path, data=body, headers=headers,
                                     method="POST" if body is not None else "GET")
        started = time.monotonic()
        try:
            with self.opener.open(req, timeout=120) as res:
                status, text, got = res.status, res.read(), dict(res.headers)
        except urllib.error.HTTPError as e:
            status, text, got = e.code, e.read(), dict(e.headers)
        step = Step(name, req.get_method(), path, status, text.decode("utf-8", "replace"),
                    time.monotonic() - started, got, text)
        if record:
            self.steps.append(step)
        return step

    @staticmethod
    def find(step: Step, pattern: str, what: str) -> str:
        found = re.search(pattern, step.body)
        if not found:
            raise SystemExit(f"scenario: no {what} in {step.path} (status {step.status}):\n{step.body[:2000]}")
        return found.group(1)

    def expect(self, step: Step, status: int, text: str | None = None) -> Step:
        if step.status != status or (text is not None and text not in step.body):
            raise SystemExit(f"scenario: step {step.name} ({step.method} {step.path}) gave {step.status}, "
                             f"expected {status}{' with ' + repr(text) if text else ''}:\n{step.body[:3000]}")
        return step


def first_day(browser: Browser) -> dict:
    """The flow; returns what later checks need (the upload's answer)."""
    b = browser
    b.expect(b.request("installer form", "/wp-admin/install.php"), 200, "weblog_title")
    b.expect(b.request("install", "/wp-admin/install.php?step=2", data={
        "weblog_title": "Scenario Site", "user_name": ADMIN["login"], "admin_password": ADMIN["password"],
        "admin_password2": ADMIN["password"], "admin_email": ADMIN["email"], "blog_public": "0",
        "Submit": "Install WordPress", "language": ""}), 200, "Success!")

    b.expect(b.request("login form", "/wp-login.php"), 200, 'name="log"')
    b.expect(b.request("log in", "/wp-login.php", data={
        "log": ADMIN["login"], "pwd": ADMIN["password"], "wp-submit": "Log In",
        "redirect_to": BASE + "/wp-admin/", "testcookie": "1"}), 302)
    b.expect(b.request("dashboard", "/wp-admin/"), 200, "Dashboard")

    form = b.expect(b.request("new user form", "/wp-admin/user-new.php"), 200, "createuser")
    nonce = b.find(form, r'name="_wpnonce_create-user" value="([0-9a-f]+)"', "user nonce")
    created = b.expect(b.request("add user", "/wp-admin/user-new.php", data={
        "action": "createuser", "_wpnonce_create-user": nonce, "_wp_http_referer": "/wp-admin/user-new.php",
        "user_login": EDITOR["login"], "email": EDITOR["email"], "first_name": "Sam", "last_name": "Editor",
        "url": "", "pass1": EDITOR["password"], "pass2": EDITOR["password"], "role": "editor",
        "createuser": "Add New User"}), 302)
    if "update=add" not in created.headers.get("Location", ""):
        raise SystemExit(f"scenario: adding the user went to {created.headers.get('Location')!r}")
    b.expect(b.request("users", "/wp-admin/users.php?update=add&id=2"), 200, EDITOR["login"])

    media = b.expect(b.request("upload form", "/wp-admin/media-new.php"), 200, "plupload")
    nonce = b.find(media, r'"_wpnonce":"([0-9a-f]+)"', "upload nonce")
    body, content_type = multipart(
        {"name": IMAGE_NAME, "action": "upload-attachment", "_wpnonce": nonce},
        {"async-upload": (IMAGE_NAME, "image/png", png())})
    upload = b.expect(b.request("upload image", "/wp-admin/async-upload.php", body=body,
                                content_type=content_type), 200, '"success":true')
    answer = json.loads(upload.body)["data"]

    b.expect(b.request("media library", "/wp-admin/upload.php?mode=list"), 200, IMAGE_NAME.split(".")[0])
    b.expect(b.request("posts", "/wp-admin/edit.php"), 200, "Hello world!")
    b.expect(b.request("general settings", "/wp-admin/options-general.php"), 200, "Scenario Site")
    b.expect(b.request("plugins", "/wp-admin/plugins.php"), 200, "Akismet")
    b.expect(b.request("front page", "/"), 200, "Scenario Site")
    # Installed under nginx, WordPress uses dated permalinks: the old form
    # of a post's address redirects to its new one.
    moved = b.expect(b.request("a post by id", "/?p=1"), 301)
    b.expect(b.request("a post", urllib.parse.urlparse(moved.headers.get("Location", "")).path), 200,
             "Hello world!")
    image_path = urllib.parse.urlparse(answer["url"]).path
    b.expect(b.request("uploaded image", image_path), 200)
    b.expect(b.request("wp-cron", "/wp-cron.php?doing_wp_cron"), 200)
    return {"upload": answer}
