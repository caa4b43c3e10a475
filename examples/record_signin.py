#!/usr/bin/env python3
"""Records the demo shop's sign-in once, as a browser's developer tools would: every request
and response with its headers, cookies and body, written as a HAR 1.2 file with a short `ex`
section (title and authors only).

Usage: examples/record_signin.py [base URL] [output]
       (defaults: http://127.0.0.1:18080 and examples/signin.har; the shop must be running:
        build/examples/kestrun_demo_target 18080)
"""
import datetime
import http.client
import json
import sys
import time
import urllib.parse

BASE = sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:18080"
OUT = sys.argv[2] if len(sys.argv) > 2 else "examples/signin.har"
AGENT = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"

host = urllib.parse.urlsplit(BASE)
conn = http.client.HTTPConnection(host.hostname, host.port or 80)
jar = {}
entries = []


def cookie_header():
    return "; ".join(f"{k}={v}" for k, v in jar.items())


def set_cookies(resp):
    out = []
    for name, value in resp.getheaders():
        if name.lower() != "set-cookie":
            continue
        pair, *attrs = [p.strip() for p in value.split(";")]
        k, v = pair.split("=", 1)
        jar[k] = v
        c = {"name": k, "value": v}
        for a in attrs:
            key, _, val = a.partition("=")
            if key.lower() == "path":
                c["path"] = val
            elif key.lower() == "httponly":
                c["httpOnly"] = True
        out.append(c)
    return out


def fetch(method, path, accept, referer=None, form=None):
    url = BASE + path
    headers = [("Host", host.netloc), ("User-Agent", AGENT), ("Accept", accept),
               ("Accept-Language", "en-GB,en;q=0.5"), ("Connection", "keep-alive")]
    if referer:
        headers.append(("Referer", referer))
    body = None
    if form is not None:
        body = urllib.parse.urlencode(form)
        headers += [("Content-Type", "application/x-www-form-urlencoded"),
                    ("Content-Length", str(len(body))), ("Origin", BASE)]
    if jar:
        headers.append(("Cookie", cookie_header()))
    sent_cookies = [{"name": k, "value": v} for k, v in jar.items()]
    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.monotonic()
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for k, v in headers:
        conn.putheader(k, v)
    conn.endheaders(body.encode() if body else None)
    resp = conn.getresponse()
    data = resp.read().decode()
    ms = round((time.monotonic() - t0) * 1000, 3)
    request = {
        "method": method, "url": url, "httpVersion": "HTTP/1.1", "cookies": sent_cookies,
        "headers": [{"name": k, "value": v} for k, v in headers],
        "queryString": [], "headersSize": -1, "bodySize": len(body) if body else 0,
    }
    if form is not None:
        request["postData"] = {
            "mimeType": "application/x-www-form-urlencoded",
            "params": [{"name": k, "value": v} for k, v in form.items()], "text": body}
    entries.append({
        "pageref": "page_1",
        "startedDateTime": started.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
        "time": ms,
        "request": request,
        "response": {
            "status": resp.status, "statusText": resp.reason, "httpVersion": "HTTP/1.1",
            "cookies": set_cookies(resp),
            "headers": [{"name": k, "value": v} for k, v in resp.getheaders()],
            "content": {"size": len(data), "mimeType": resp.getheader("Content-Type", ""),
                        "text": data},
            "redirectURL": resp.getheader("Location", ""), "headersSize": -1,
            "bodySize": len(data)},
        "cache": {},
        "timings": {"blocked": 0, "dns": 0, "connect": 0, "send": 0, "wait": ms, "receive": 0},
        "serverIPAddress": host.hostname, "connection": "1",
    })
    return data


form_page = fetch("GET", "/signin", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8")
fetch("GET", "/static/signin.css", "text/css,*/*;q=0.1", referer=BASE + "/signin")
token = form_page.split('name="csrf_token" value="', 1)[1].split('"', 1)[0]
fetch("POST", "/signin", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8",
      referer=BASE + "/signin", form={"csrf_token": token, "user": "alice", "pass": "secret"})
fetch("GET", "/my-account", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8",
      referer=BASE + "/signin")

# A scenario as it comes from the recording: only the title and the authors added.
har = {"ex": {"title": "Demo shop sign-in", "author": "Kestrun team", "organization": "Kestrun"},
       "log": {
    "version": "1.2",
    "creator": {"name": "record_signin.py", "version": "1.0"},
    "browser": {"name": "Firefox", "version": "121.0"},
    "pages": [{"startedDateTime": entries[0]["startedDateTime"], "id": "page_1",
               "title": "Sign in", "pageTimings": {"onContentLoad": -1, "onLoad": -1}}],
    "entries": entries}}
with open(OUT, "w") as f:
    json.dump(har, f, indent=2)
    f.write("\n")
